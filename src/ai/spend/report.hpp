#pragma once
// The spend report: today against the daily cap, a period of UTC days and
// its breakdowns, overhead, caps in force and unpriced calls.
#include <cstdint>
#include <optional>
#include <string>

#include "ai/spend/filter.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::spend {

// days is held to 1..90; group is one of the grouping names or none.
Result<json::Value> summary(std::uint32_t days, const SpendFilters& filter, const std::optional<std::string>& group);

}  // namespace rez::spend

#pragma once
// The short label of a dependency's type and lag, as schedules and the
// plan CSV write it ("", "SS", "FS+2d", "FF-1d"), and its reading back.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.hpp"

namespace rez::charter {

// Empty for FS with lag 0; the type alone for another type with lag 0;
// type+lag"d" or type-|lag|"d" otherwise (FS written too).
std::string dependency_label(std::string_view type, std::int64_t lag);

// "SS+2", "ff-1d", "FS" (trimmed; the first two letters in capitals are
// one of FS, SS, FF, SF; the rest empty or a whole number of days, a
// trailing d and spaces allowed): the type and the lag, or the refusal.
Result<std::pair<std::string, std::int64_t>> parse_dependency_label(std::string_view label);

}  // namespace rez::charter

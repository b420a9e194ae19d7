#pragma once
// The spend meter's routes under /api/spend.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::spend {

// GET /api/spend: the report over the last `days` (7 when absent), the
// filters, and the grouping.
struct SpendReportQuery {
  std::optional<std::uint32_t> days;
  std::optional<std::string> purpose;
  std::optional<std::string> mechanism;
  std::optional<std::string> session;
  std::optional<std::string> agent_cli;
  std::optional<std::string> model;
  std::optional<std::string> group;
  static constexpr bool kQuery = true;
  static const json::Record<SpendReportQuery>& json_record();
};

// GET /api/spend/admit: whether a run of this orchestration and node passes
// the caps.
struct SpendAdmitQuery {
  std::optional<std::string> orchestration;
  std::optional<std::string> node;
  static constexpr bool kQuery = true;
  static const json::Record<SpendAdmitQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::spend

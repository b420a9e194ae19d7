#pragma once
// GET /api/plans/:project/export and POST /api/plans/import.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::plan_io {

void router(api::Routes& routes);

// GET /api/plans/:project/export: `format`, the export's form (the
// exporter's default when absent).
struct PlanExportQuery {
  std::optional<std::string> format;
  static constexpr bool kQuery = true;
  static const json::Record<PlanExportQuery>& json_record();
};

}  // namespace rez::plan_io

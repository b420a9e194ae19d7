#pragma once
// The query record of GET /api/projects/:id/prd/export, the export of the
// composed product document: `format` is required (the route serves "md"
// and refuses every other), `as` a further option the route reads.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::prd {

struct PrdExportQuery {
  std::string format;
  std::optional<std::string> as;
  static constexpr bool kQuery = true;
  static const json::Record<PrdExportQuery>& json_record();
};

}  // namespace rez::prd

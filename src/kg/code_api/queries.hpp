#pragma once
// The query record of the Code map page, GET /api/projects/:id/kg/code-map:
// the colour theme written into the page and a repository-relative folder
// that scopes its embedded graph (the handler checks it).
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::code_api {

struct CodeMapQuery {
  std::optional<std::string> theme;
  std::optional<std::string> path;
  static constexpr bool kQuery = true;
  static const json::Record<CodeMapQuery>& json_record();
};

}  // namespace rez::code_api

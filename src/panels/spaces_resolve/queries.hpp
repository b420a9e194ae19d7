#pragma once
// The query of GET /api/spaces/resolve, what a space changes for a project.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::spaces_resolve {

// The project's id (the route refuses a request without one, with its own
// sentence) and a space id, "selected" or "all" (absent or blank reads as
// "selected").
struct ResolveQuery {
  std::optional<std::string> project;
  std::optional<std::string> space;
  static constexpr bool kQuery = true;
  static const json::Record<ResolveQuery>& json_record();
};

}  // namespace rez::spaces_resolve

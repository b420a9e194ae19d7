#pragma once
// The query record of GET /api/projects/:id/layout: `space`, a workspace
// whose layout changes are laid over the project's when the project is a
// member of it ("all", or a workspace it is not in, answers the plain
// layout).
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::layout {

struct LayoutQuery {
  std::optional<std::string> space;
  static constexpr bool kQuery = true;
  static const json::Record<LayoutQuery>& json_record();
};

}  // namespace rez::layout

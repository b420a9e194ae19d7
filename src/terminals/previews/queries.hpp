#pragma once
// The query record of a project's preview: its state (GET
// /api/projects/:id/preview) and stopping it (POST
// /api/projects/:id/preview/stop). `app` names the application whose
// preview; none means the project's current application.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::previews {

struct PreviewQuery {
  std::optional<std::string> app;
  static constexpr bool kQuery = true;
  static const json::Record<PreviewQuery>& json_record();
};

}  // namespace rez::previews

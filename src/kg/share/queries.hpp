#pragma once
// The query record of the public ask widget, GET /api/public/ask/:sid/widget:
// `t`, the share's access token, which the page's own script reads from its
// address and sends as a bearer token with its asks.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::share {

struct WidgetQuery {
  std::optional<std::string> t;
  static constexpr bool kQuery = true;
  static const json::Record<WidgetQuery>& json_record();
};

}  // namespace rez::share

#pragma once
// The tab-UI routes: GET /api/tab-ui, GET and PUT /api/tab-ui/:tab, and the
// two actions on the tab's terminal, POST /api/tab-ui/:tab/open and /width.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::tab_ui {

// The query of the list, PUT and the two actions.
struct TabProjectQuery {
  std::optional<std::string> project;
  static constexpr bool kQuery = true;
  static const json::Record<TabProjectQuery>& json_record();
};
// The query of one tab's read: `by` is "mod" for the add-on's poll.
struct TabStateQuery {
  std::optional<std::string> project;
  std::optional<std::string> by;
  static constexpr bool kQuery = true;
  static const json::Record<TabStateQuery>& json_record();
};

// How many tabs the registry holds now.
std::size_t registry_size();

void router(api::Routes& routes);

}  // namespace rez::tab_ui

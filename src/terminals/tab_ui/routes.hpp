#pragma once
// The tab-UI routes: GET /api/tab-ui, GET and PUT /api/tab-ui/:tab, and the
// two actions on the tab's terminal, POST /api/tab-ui/:tab/open and /width.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::api {
class Routes;
}

namespace rez::tab_ui {

// The query of the list, PUT and the two actions.
struct TabProjectQuery {
  std::optional<std::string> project;
  static Result<TabProjectQuery, api::ApiError> read(std::string_view query);
};
// The query of one tab's read: `by` is "mod" for the add-on's poll.
struct TabStateQuery {
  std::optional<std::string> project, by;
  static Result<TabStateQuery, api::ApiError> read(std::string_view query);
};

// How many tabs the registry holds now.
std::size_t registry_size();

void router(api::Routes& routes);

}  // namespace rez::tab_ui

#pragma once
// The /api/machines routes: who the caller is, the failure form, the
// machine's answer form with the operations it allows now, and the wait an
// operation's answer may hold for its background work.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::api {
class Routes;
}

namespace rez::machines_routes {

void router(api::Routes& routes);

// The projects of an agent grant by its id ("*" among them: every project),
// none when no grant has that id any more; the grants live above this floor,
// so app/control_plane fills it. Unset, an agent under a grant reaches no
// project.
using GrantProjects = std::function<std::optional<std::vector<std::string>>(std::string_view grant_id)>;
void set_grant_projects(GrantProjects projects);

}  // namespace rez::machines_routes

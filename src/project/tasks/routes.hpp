#pragma once
// The task list, the task tree's states and the planning counts of a
// project.
namespace rez::api {
class Routes;
}

namespace rez::tasks {

void router(api::Routes& routes);

}  // namespace rez::tasks

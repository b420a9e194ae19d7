#pragma once
// The guards API: the catalogue with the latest actions, and a project's
// guard settings, which only the person's window changes.
#include "ai/guards/engine.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Routes;
}

namespace rez::guards {

void router(api::Routes& routes);

}  // namespace rez::guards

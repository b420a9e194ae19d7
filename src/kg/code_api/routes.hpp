#pragma once
// The code-graph routes: the engine status of a project and of the machine,
// the Razud build of a project, the pinned install, and the Code map tab's
// control, report and state.
#include "control/api/adapter.hpp"

namespace rez::code_api {

void router(api::Routes& routes);

}  // namespace rez::code_api

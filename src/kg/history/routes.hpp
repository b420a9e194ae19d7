#pragma once
// The history routes: the local history graph of the agent daemon and the
// hosted builder's answers, merged.
#include "control/api/adapter.hpp"

namespace rez::history {

void router(api::Routes& routes);

}  // namespace rez::history

#pragma once
// The knowledge-graph routes of the control plane (today the settings).
#include "control/api/adapter.hpp"

namespace rez::kg_api {

void router(api::Routes& routes);

}  // namespace rez::kg_api

#pragma once
// The share routes: the owner's GET, POST /api/projects/:id/kg/shares,
// PATCH, DELETE …/kg/shares/:sid, and the public ask routes under
// /api/public/ask/:sid (the question, the chat page, the poll).
#include "control/api/adapter.hpp"

namespace rez::share {

void router(api::Routes& routes);

}  // namespace rez::share

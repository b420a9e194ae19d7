#include "agents/lead_lease/routes.hpp"

#include "agents/session_handoff_fresh/lead_ready.hpp"
#include "control/api/adapter.hpp"

namespace rez::lead_lease {

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/lead/ready", &session_handoff_fresh::lead_ready);
  routes.later_rest();
}

}  // namespace rez::lead_lease

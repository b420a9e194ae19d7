#include "agents/lead_lease/routes.hpp"

#include "agents/session_handoff_fresh/lead_ready.hpp"
#include "control/api/adapter.hpp"

namespace rez::lead_lease {

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/lead/ready", &session_handoff_fresh::lead_ready);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/projects/:id/lead", "POST /api/projects/:id/lead", "POST /api/projects/:id/lead/hold",
                "POST /api/projects/:id/lead/resume"},
               "Orchestrations and lead lease");
}

}  // namespace rez::lead_lease

#pragma once
// The AI section's routes under /api/ai: the hosted AI service's settings,
// tenants, keys, skills, app keys, usage and logs, a project's binding to a
// tenant, bring-your-own-key, and the section's status.
namespace rez::api {
class Routes;
}

namespace rez::ai_service {

void router(api::Routes& routes);

}  // namespace rez::ai_service

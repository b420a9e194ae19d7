/*
 * Declares the function that adds the skill health endpoint to the routes.
 */
#pragma once
// GET /api/skills-health.
namespace rez::api {
class Routes;
}

namespace rez::skill_health {
void router(api::Routes& routes);
}

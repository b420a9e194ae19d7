#pragma once
// GET /api/presets/styling: the styling presets, seeded on first use.
namespace rez::api {
class Routes;
}

namespace rez::styling_presets {

void router(api::Routes& routes);

}  // namespace rez::styling_presets

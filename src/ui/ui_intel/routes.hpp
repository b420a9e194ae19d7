#pragma once
// The UI intelligence routes: the corpus searches and design systems, the
// outside engine's richer ones, and the applies of a corpus palette,
// pairing, style or guideline to a project's branding.
namespace rez::api {
class Routes;
}

namespace rez::ui_intel {

void router(api::Routes& routes);

}  // namespace rez::ui_intel

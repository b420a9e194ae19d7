#pragma once
// POST /api/projects/:id/ui/view: the window asked to bring a tab of the
// Project panel forward.
namespace rez::api {
class Routes;
}

namespace rez::ui_view {

void router(api::Routes& routes);

}  // namespace rez::ui_view

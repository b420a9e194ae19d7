#pragma once
// The interactive card routes under /api/projects/:id/interactive/cards:
// show, list, read, update or close, the person's answer, and the asking
// agent's long-poll wait.
namespace rez::api {
class Routes;
}

namespace rez::interactive_cards {

void router(api::Routes& routes);

}  // namespace rez::interactive_cards

#pragma once
// The sync API: the window switches data sync on, watches it, chooses the
// targets and the projects, checkpoints or syncs one project now and
// decides about what the secret guard stopped. Every failure is answered
// as {"error": sentence}; the person's choices are refused to agents.
namespace rez::api {
class Routes;
}

namespace rez::data_sync_api {
void router(api::Routes& routes);
}  // namespace rez::data_sync_api

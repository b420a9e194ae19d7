#include "artifacts/voice/routes.hpp"

#include "artifacts/voice/queries.hpp"
#include "control/api/adapter.hpp"

namespace rez::voice {

void router(api::Routes& routes) {
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/listen", "POST /api/listen/start", "GET /api/listen/status", "POST /api/listen/stop",
                "GET /api/podcasts/engines", "GET /api/projects/:id/podcasts",
                "POST /api/projects/:id/podcasts/:pod_id/retry"},
               "API handlers: runs, voice, automations opt-in");
  routes.later({"POST /api/projects/:id/podcasts"}, "API handlers: storage, databases, records");
  routes.later({"GET /api/projects/:id/podcasts/:pod_id"}, "API handlers: installs, trash, terminals");
  routes.later({"DELETE /api/projects/:id/podcasts/:pod_id"}, "API handlers: collections, smoke, releases");
  routes.later({"GET /api/projects/:id/podcasts/default-prompt"}, "API handlers: styles, instructions, scans, git");
  routes.later({"GET /api/projects/:id/narration", "GET /api/projects/:id/podcasts/:pod_id/audio",
                "GET /api/projects/:id/podcasts/brief"},
               "API handlers: desktop entries, decisions, previews, browser");
  routes.query<NarrationQuery>("GET", "/api/projects/:id/narration");
  routes.query<PodcastQuery>("GET", "/api/projects/:id/podcasts/brief");
  routes.query<PodcastQuery>("GET", "/api/projects/:id/podcasts/default-prompt");
}

}  // namespace rez::voice

#include "terminals/previews/routes.hpp"

#include "control/api/adapter.hpp"
#include "terminals/previews/queries.hpp"

namespace rez::previews {

void router(api::Routes& routes) {
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/projects/:id/preview", "POST /api/projects/:id/preview/stop"},
               "API handlers: storage, databases, records");
  routes.later({"POST /api/projects/:id/preview"}, "API handlers: desktop entries, decisions, previews, browser");
  routes.query<PreviewQuery>("GET", "/api/projects/:id/preview");
  routes.query<PreviewQuery>("POST", "/api/projects/:id/preview/stop");
}

}  // namespace rez::previews

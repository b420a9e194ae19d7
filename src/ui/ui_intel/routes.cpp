#include "ui/ui_intel/routes.hpp"

#include "control/api/adapter.hpp"
#include "ui/ui_intel/queries.hpp"

namespace rez::ui_intel {

void router(api::Routes& routes) {
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/ui-intel/design-system", "POST /api/ui-intel/pro-design-system", "GET /api/ui-intel/search"},
               "API handlers: runs, voice, automations opt-in");
  routes.later({"GET /api/ui-intel/pro-search"}, "API handlers: installs, trash, terminals");
  routes.later({"POST /api/projects/:id/ui-intel/apply"}, "API handlers: styles, instructions, scans, git");
  routes.later({"POST /api/projects/:id/ui-intel/style"}, "API handlers: storage, databases, records");
  routes.later({"POST /api/projects/:id/ui-intel/palette", "POST /api/projects/:id/ui-intel/typography"},
               "API handlers: seat spawn and live panes");
  routes.query<UiIntelSearchQuery>("GET", "/api/ui-intel/search");
  routes.query<ProSearchQuery>("GET", "/api/ui-intel/pro-search");
}

}  // namespace rez::ui_intel

#include "local/storybook_service/routes.hpp"

#include "control/api/adapter.hpp"
#include "local/storybook_service/queries.hpp"

namespace rez::storybook_service {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/components/storybook", "POST /api/components/storybook/stop",
                "POST /api/components/storybook/:lib/start", "POST /api/components/storybook/:lib/publish"},
               "Managed local services and documents");
  // The query of the viewer's state, decoded before it is served too.
  routes.query<StorybookQuery>("GET", "/api/components/storybook");
}

}  // namespace rez::storybook_service

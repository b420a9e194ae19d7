#include "control/release_notes/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/release_notes/queries.hpp"

namespace rez::release_notes {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/release-notes"}, "CI workflows and run targets");
  // The query of the row above, decoded before it is served too.
  routes.query<ReleaseNotesQuery>("GET", "/api/release-notes");
}

}  // namespace rez::release_notes

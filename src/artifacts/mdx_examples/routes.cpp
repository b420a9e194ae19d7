#include "artifacts/mdx_examples/routes.hpp"

#include "control/api/adapter.hpp"
#include "artifacts/mdx_examples/queries.hpp"

namespace rez::mdx_examples {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/projects/:id/mdx/run-examples", "PUT /api/projects/:id/mdx/run-examples"},
               "CI workflows and run targets");
  // The query of the read above, decoded before it is served too.
  routes.query<RunExamplesQuery>("GET", "/api/projects/:id/mdx/run-examples");
}

}  // namespace rez::mdx_examples

#include "artifacts/mdx_answers/routes.hpp"

#include "control/api/adapter.hpp"
#include "artifacts/mdx_answers/queries.hpp"

namespace rez::mdx_answers {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/projects/:id/mdx/answers", "PUT /api/projects/:id/mdx/answers",
                "GET /api/projects/:id/mdx/answers/wait", "GET /api/mdx/answers/pending"},
               "Spaces and MDX answers");
  // The queries of the rows above, decoded before they are served too.
  routes.query<MdxAnswersQuery>("GET", "/api/projects/:id/mdx/answers");
  routes.query<AnswerWaitQuery>("GET", "/api/projects/:id/mdx/answers/wait");
}

}  // namespace rez::mdx_answers

#pragma once
// The answers to the feedback spots of MDX documents
// (/api/projects/:id/mdx/answers..., /api/mdx/answers/pending): read, saved,
// waited on. Least form: the routes are served later; their query records
// are declared, so a query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::mdx_answers {

void router(api::Routes& routes);

}  // namespace rez::mdx_answers

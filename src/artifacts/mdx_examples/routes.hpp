#pragma once
// Whether the examples of a project's MDX files may run:
// /api/projects/:id/mdx/run-examples. Least form: the route is served later;
// its query record is declared, so a query that does not decode is refused
// already.
namespace rez::api {
class Routes;
}

namespace rez::mdx_examples {

void router(api::Routes& routes);

}  // namespace rez::mdx_examples

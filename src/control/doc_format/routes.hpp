#pragma once
// GET /api/doc-format: the format the system's documents are written in and
// the level it comes from. Least form: the route is served later; its query
// record is declared, so a query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::doc_format {

void router(api::Routes& routes);

}  // namespace rez::doc_format

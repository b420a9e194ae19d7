#include "control/doc_format/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/doc_format/queries.hpp"

namespace rez::doc_format {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/doc-format"}, "MDX conversion and validation");
  // The query of the row above, decoded before it is served too.
  routes.query<DocFormatQuery>("GET", "/api/doc-format");
}

}  // namespace rez::doc_format

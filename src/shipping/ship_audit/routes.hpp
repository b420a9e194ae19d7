#pragma once
// The shipping checks of a project: the production-readiness audit and the
// canary. Least form: the audit's query record, read before the route
// answers; the routes are served later.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::ship_audit {

// GET /api/projects/:id/prod-audit: whether the checkout is ready to ship,
// from local evidence.
struct ProdAuditQuery {
  std::optional<std::string> base;  // the git ref the audit measures from (a tag, say)
  static constexpr bool kQuery = true;
  static const json::Record<ProdAuditQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::ship_audit

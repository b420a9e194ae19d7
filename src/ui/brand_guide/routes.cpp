/*
 * Puts the guide rebuild behind an HTTP route, handing the state's root and the path's id to the
 * guide step.
 */
#include "ui/brand_guide/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "ui/brand_guide/guide.hpp"

namespace rez::brand_guide {

namespace {

// POST /api/projects/:id/guide: {guide, reopened}.
Result<json::Value, api::Failure> post_guide(api::Context& cx, const api::Param<"id">& id) {
  auto r = guide::generate_for_project(cx.state().root, id.value);
  // An unknown project and a refused palette both end here, keeping the step's own message.
  if (!r) return std::unexpected(api::error_body(r.error().message));
  return std::move(*r);
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/projects/:id/guide", &post_guide); }

}  // namespace rez::brand_guide

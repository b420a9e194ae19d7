#include "planning/find/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "planning/find/find.hpp"

namespace rez::find {
namespace {

// The project is looked up by the find itself, so that a missing one
// answers the find's own sentence.
Result<FindAnswer, api::Failure> find_route(api::Context& cx, const FindBody& body, api::Param<"id"> id) {
  auto a = run_find(cx.state().root, id.value, body);
  if (!a) return std::unexpected(api::Failure(api::Refusal{a.error().status, json::Object{{"error", std::move(a.error().message)}}}));
  return std::move(*a);
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/find", &find_route);
  routes.later({"GET /api/ask/:job_id", "POST /api/ask/:job_id/message", "POST /api/projects/:id/ask"},
               "the ask handlers");
}

}  // namespace rez::find

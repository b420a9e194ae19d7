#include "agents/tab_agents/routes.hpp"

#include "agents/tab_agents/tab_agents.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"

namespace rez::tab_agents {

namespace {

using Answer = Result<json::Value, api::Failure>;

api::Failure refusal(unsigned status, std::string message) {
  return api::Failure(api::ApiError{static_cast<std::uint16_t>(status), std::move(message)});
}

Answer roster_route(api::Context& cx, const api::Project& p) {
  auto doc = roster_document(cx.state().root, p.id);
  if (!doc) return std::unexpected(refusal(doc.error().status, doc.error().message));
  return std::move(*doc);
}

Answer context_route(api::Context& cx, const api::Project& p) {
  const std::string view(cx.param("view").value_or(""));
  // A function view's worker name comes from its folder; the brief of this
  // build has no function section, so none is asked for.
  auto brief = context_markdown(cx.state().root, p.id, view);
  if (!brief) return std::unexpected(refusal(brief.error().status, brief.error().message));
  return json::Value(json::Object{{"markdown", std::move(*brief)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/tab-agents", &roster_route);
  routes.get("/api/projects/:id/tab-agents/:view/context", &context_route);
  routes.later_rest();
}

}  // namespace rez::tab_agents

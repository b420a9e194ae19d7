// GET /api/projects/:id/briefing: what an agent reads first (the person's
// own briefing.md when it holds text, else the one composed from the
// project), with the note of a changed plan; POST …/briefing/compose: a
// fresh composed draft, written nowhere.
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "kg/sources/project.hpp"
#include "planning/build_lane/build_lane.hpp"
#include "planning/plan_drift/notices.hpp"
#include "project/project_store/project.hpp"

namespace rez::build_lane {

namespace {

using Reply = Result<json::Value, api::Failure>;

Reply project_briefing(api::Context& cx, const api::Project& ap) {
  const auto& root = cx.state().root;
  auto p = project::get(root, ap.id);
  if (!p) return std::unexpected(api::error_body(p.error().message));
  auto b = sources::current_briefing(root, *p);
  auto drift = plan_drift::briefing_line(root, ap.id);
  if (drift) b.text += "\n\n> **Plan changed.** " + *drift + "\n";
  json::Object out;
  out.push_back("briefing", std::move(b.text));
  out.push_back("source", b.edited ? "edited" : "composed");
  out.push_back("planDrift", drift ? json::Value(*drift) : json::Value());
  return json::Value(std::move(out));
}

Reply compose_briefing(api::Context& cx, const api::Project& ap) {
  auto p = project::get(cx.state().root, ap.id);
  if (!p) return std::unexpected(api::error_body(p.error().message));
  return json::Value(json::Object{{"draft", sources::composed_briefing(*p)}});
}

}  // namespace

void bind_briefing_routes(api::Routes& routes) {
  routes.get("/api/projects/:id/briefing", &project_briefing);
  routes.post("/api/projects/:id/briefing/compose", &compose_briefing);
}

}  // namespace rez::build_lane

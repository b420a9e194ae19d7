// GET /api/admin and POST /api/admin/setup/:target.
#include "automations/admin/admin.hpp"
#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"

namespace rez::admin {

namespace {

// GET /api/admin
json::Value admin_get(api::Context& cx) {
  // The report needs only to know whether the script was found, so the path is dropped.
  const bool gemini = paths::tool_path("REZ_GEMINI_SCRIPT", "podcast/gemini_podcast.py", cx.state().root).has_value();
  return integration_report(cx.state().root, gemini);
}

// POST /api/admin/setup/:target
Result<json::Value, api::Failure> admin_setup(api::Context& cx, const api::Param<"target">& target) {
  // Each refusal, be it an unknown target or a set-up already running, becomes a 400 with its
  // sentence. An "ok" answer means started, not finished; the run goes on in the background.
  if (auto started = start_setup(target.value, cx.state().root); !started)
    return std::unexpected(api::error_body(400, started.error().message));
  return json::Value(json::Object{{"ok", true}, {"target", target.value}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/admin", &admin_get);
  routes.post("/api/admin/setup/:target", &admin_setup);
}

}  // namespace rez::admin

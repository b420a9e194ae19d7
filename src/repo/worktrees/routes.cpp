/*
 * Connects three HTTP routes to the worktree registry kept in the server state: one stores or
 * drops a project's selection, one returns the snapshot, and one scans again before returning it.
 * When select refuses, its message text is turned into the failure that is answered.
 */
#include "repo/worktrees/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "repo/worktrees/registry.hpp"
#include "repo/worktrees/scan.hpp"

namespace rez::worktrees {

namespace {

// A worktree folder to view the project in, or null (or nothing) to view it
// in its repository again.
struct WorktreeSelectBody {
  std::optional<std::string> path;
  static const json::Record<WorktreeSelectBody>& json_record() {
    static const auto r =
        json::record<WorktreeSelectBody>("WorktreeSelectBody", json::field("path", &WorktreeSelectBody::path));
    return r;
  }
};

Result<json::Value, api::Failure> select_route(api::Context& cx, const api::Project& p, const WorktreeSelectBody& body) {
  if (auto st = select(*cx.state().worktrees, cx.state().root, p.id, body.path); !st)
    return std::unexpected(api::Failure(api::from_text(st.error().message)));
  return json::Value(json::Object{{"ok", true}});
}

Result<json::Value, api::Failure> snapshot_route(api::Context& cx) { return snapshot(*cx.state().worktrees); }

Result<json::Value, api::Failure> rescan_route(api::Context& cx) {
  auto& r = *cx.state().worktrees;
  // The first call ever runs a full pass in here, and collect_all then runs a second one. On later
  // calls this line does nothing and collect_all alone does the rescan.
  ensure_started(r);
  collect_all(r);
  return snapshot(r);
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/worktree-select", &select_route);
  routes.get("/api/worktrees", &snapshot_route);
  routes.post("/api/worktrees/rescan", &rescan_route);
}

}  // namespace rez::worktrees

REZ_JSON_RECORD(rez::worktrees::WorktreeSelectBody);

/*
 * Answers two requests about a project's git worktrees: a GET that reports their states, and a
 * POST that plans or carries out a clean-up. Both handlers turn the project id into a root, an id
 * and a repository folder, pass those to the tidy functions, and send a tidy error back as a 400
 * refusal. A clean-up takes two calls: one without confirm returns the plan, then one with confirm
 * sends back the paths to remove.
 */
#include "repo/worktree_tidy/routes.hpp"

#include <chrono>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/worktree_tidy/tidy.hpp"
#include "repo/worktrees/scan.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::worktree_tidy {

namespace {

// The body of POST …/worktrees/prune; none is a dry run.
struct PruneBody {
  bool confirm = false;
  std::optional<std::vector<std::string>> paths;
  static const json::Record<PruneBody>& json_record() {
    static const auto r = json::record<PruneBody>("PruneBody", json::field("confirm", &PruneBody::confirm).defaulted(),
                                                  json::field("paths", &PruneBody::paths).defaulted());
    return r;
  }
};

struct Where {
  fs::path root;
  std::string project;
  fs::path repo;
};

// Looks the project up first, because its record supplies the repository and working folder; the
// id passed on is the record's own, not the text from the URL.
Result<Where, api::Failure> where_of(api::Context& cx, std::string_view id) {
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return std::unexpected(api::Failure(api::from_text(std::move(p.error().message))));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) return std::unexpected(api::Failure(api::error_refusal(400, std::move(repo.error().message))));
  return Where{cx.state().root, p->meta.id, fs::path(*repo)};
}

// Held at 0 or above, so a system clock set before 1970 gives no negative time.
std::int64_t now_secs() {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<json::Value, api::Failure> get_states(api::Context& cx, const api::Param<"id">& id) {
  auto w = where_of(cx, id.value);
  if (!w) return std::unexpected(w.error());
  auto answer = states(w->root, w->project, w->repo, auto_remove_setting(w->root));
  if (!answer) return std::unexpected(api::Failure(api::error_refusal(400, std::move(answer.error().message))));
  return std::move(*answer);
}

Result<json::Value, api::Failure> post_prune(api::Context& cx, const api::Param<"id">& id) {
  // No body is a dry run; a body there must read.
  PruneBody b;
  if (const auto& req = cx.request(); !text::trim(req.body).empty()) {
    auto read = json::read_body<PruneBody>(req.headers.get("content-type"), req.body);
    if (!read) return std::unexpected(api::Failure(api::from_body(std::move(read.error()))));
    b = std::move(*read);
  }
  // Refusing a confirm without paths here is what makes reading *b.paths below valid. An empty
  // list passes this check.
  if (b.confirm && !b.paths)
    return std::unexpected(api::Failure(api::error_refusal(
        400, "confirm needs `paths`: the dry run's remove list (call without confirm first, show it, then send those "
             "paths)")));
  auto w = where_of(cx, id.value);
  if (!w) return std::unexpected(w.error());
  LiveContext live = live_context(w->root, w->project);
  auto answer = b.confirm ? prune_confirmed(w->root, w->project, w->repo, std::move(live), *b.paths, now_secs())
                          : prune_dry_run(w->repo, live, now_secs());
  if (!answer) return std::unexpected(api::Failure(api::error_refusal(400, std::move(answer.error().message))));
  // Reached after a successful dry run as well as after a removal, and skipped when the state
  // holds no worktrees object.
  if (cx.state().worktrees) worktrees::nudge(*cx.state().worktrees);
  return std::move(*answer);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/git/worktrees/states", &get_states);
  routes.post("/api/projects/:id/git/worktrees/prune", &post_prune);
}

}  // namespace rez::worktree_tidy

/*
 * Turns a request's caller, project id and worktree name into either something a git operation can
 * work with or a ready HTTP failure. A handler passes the guard first, then finds its checkout,
 * runs the operation, maps an error to a status and logs the change last. No state is kept here.
 */
#include "repo/git_ops/frame.hpp"

#include <mutex>

#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "repo/git_panel/hooks.hpp"
#include "repo/repofs/repofs.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::git_ops {

namespace fs = std::filesystem;

std::optional<api::Failure> require_person(std::string_view what) {
  // Only the caller's identity is asked, no project, so a handler can refuse before any lookup.
  if (actor::caller_is_window()) return std::nullopt;
  return api::error_body(403, std::string(what) +
                                  " is the person's to do, from the window: an agent asks the person instead.");
}

Result<fs::path, api::Failure> repo_dir(const api::Context& cx, std::string_view id,
                                        const std::optional<std::string>& worktree) {
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return std::unexpected(api::error_body(std::move(p.error().message)));
  // The view points into the caller's string, which outlives it here. A worktree of only spaces
  // trims to empty and falls through to the repository.
  const std::string_view named = worktree ? text::trim(*worktree) : std::string_view();
  if (!named.empty()) {
    auto folder = repofs::repository_path(*p, named);
    if (!folder) return std::unexpected(api::error_body(400, std::move(folder.error().message)));
    return std::move(*folder);
  }
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) return std::unexpected(api::error_body(400, std::move(repo.error().message)));
  return fs::path(*repo);
}

api::Failure failure_of(const OpError& e) {
  return api::error_body(e.kind == OpError::Kind::conflict ? 409 : 400, e.message);
}

api::Failure refusal_of(std::string sentence) { return api::error_body(400, std::move(sentence)); }

Result<void, api::Failure> log_change(const api::Context& cx, std::string_view id, std::string_view tool,
                                      const json::Value& args) {
  const auto append = git_panel::hooks().append_changelog;
  // With no writer installed the change still counts as a success, so the operation's answer is
  // unaffected.
  if (!append) return {};
  if (auto st = append(cx.state().root, id, tool, args); !st)
    return std::unexpected(api::error_body(std::move(st.error().message)));
  return {};
}

}  // namespace rez::git_ops

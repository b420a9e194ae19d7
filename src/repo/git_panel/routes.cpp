#include "repo/git_panel/routes.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/git/contents.hpp"
#include "repo/git/more.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/status.hpp"
#include "repo/git_watch/git_watch.hpp"
#include "repo/git_panel/queries.hpp"
#include "repo/git_panel/worktree_routes.hpp"
#include "repo/repo_setup/queries.hpp"
#include "repo/repofs/repofs.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::git_panel {

namespace fs = std::filesystem;

namespace {

// A failure of the family: {error, repo: the repository status record}; a
// 400 of a project whose folder is plain (no version control) is 409
// {error, repo, repoStatus}.
api::Failure repo_failure(std::string text, const project::Project& p) {
  const api::ApiError e = api::from_text(std::move(text));
  json::Value record = resolve::repo_report(p.meta.repo, p.meta.working_dir);
  const json::Value* state = record.find("state");
  if (e.status == 400 && state && state->is_string() && state->as_string() == "plain") {
    auto why = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
    return api::error_with(409, why ? std::string() : why.error().message,
                           json::Value(json::Object{{"repo", record}, {"repoStatus", record}}));
  }
  return api::error_with(e.status, e.message, json::Value(json::Object{{"repo", record}}));
}

// The checkout a request names: the repository itself, or one of its
// worktrees.
Result<fs::path> checkout_of(const project::Project& p, const std::optional<std::string>& worktree) {
  if (worktree && !text::trim(*worktree).empty()) return repofs::repository_path(p, text::trim(*worktree));
  auto repo = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
  if (!repo) return std::unexpected(std::move(repo.error()));
  return fs::path(*repo);
}

Result<json::Value, api::Failure> get_status(api::Context& cx, const api::Param<"id">& id, const WorktreeQuery& q) {
  auto p = project_reads::get(cx.state().root, id.value);
  if (!p) return std::unexpected(api::Failure(api::from_text(std::move(p.error().message))));
  auto folder = checkout_of(*p, q.worktree);
  if (!folder) return std::unexpected(repo_failure(std::move(folder.error().message), *p));
  auto st = git::status(*folder);
  if (!st) return std::unexpected(repo_failure(std::move(st.error().message), *p));
  json::Object o;
  o.push_back("repo", p->meta.repo ? json::Value(*p->meta.repo) : json::Value());
  o.push_back("repoStatus", resolve::repo_report(p->meta.repo, p->meta.working_dir));
  o.push_back("status", json::to_value(*st));
  return json::Value(std::move(o));
}

// The project, then its checkout (the repository or a named worktree).
struct Checkout {
  project::Project project;
  fs::path folder;
};
Result<Checkout, api::Failure> checkout_for(api::Context& cx, std::string_view id,
                                            const std::optional<std::string>& worktree) {
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return std::unexpected(api::Failure(api::from_text(std::move(p.error().message))));
  auto folder = checkout_of(*p, worktree);
  if (!folder) return std::unexpected(repo_failure(std::move(folder.error().message), *p));
  return Checkout{std::move(*p), std::move(*folder)};
}

template <class T>
json::Value records(const std::vector<T>& list) {
  json::Array out;
  for (const auto& e : list) out.push_back(json::to_value(e));
  return json::Value(std::move(out));
}

// A read of the checkout whose failure takes the family's error body.
template <class Read>
Result<json::Value, api::Failure> read_in(api::Context& cx, std::string_view id,
                                          const std::optional<std::string>& worktree, Read read) {
  auto c = checkout_for(cx, id, worktree);
  if (!c) return std::unexpected(c.error());
  Result<json::Value> got = read(c->folder);
  if (!got) return std::unexpected(repo_failure(std::move(got.error().message), c->project));
  return std::move(*got);
}

Result<json::Value, api::Failure> get_log(api::Context& cx, const api::Param<"id">& id, const GitLogQuery& q) {
  const auto page = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(q.limit.value_or(50), 1, 200));
  return read_in(cx, id.value, std::nullopt, [&](const fs::path& f) -> Result<json::Value> {
    auto commits = git::log(f, page, q.skip.value_or(0), q.path, q.all);
    if (!commits) return std::unexpected(std::move(commits.error()));
    return json::Value(json::Object{{"commits", records(*commits)}});
  });
}

Result<json::Value, api::Failure> get_commit(api::Context& cx, const api::Param<"id">& id,
                                             const api::Param<"hash">& hash) {
  return read_in(cx, id.value, std::nullopt, [&](const fs::path& f) -> Result<json::Value> {
    auto d = fs_git::read_commit(f, hash.value);
    if (!d) return std::unexpected(std::move(d.error()));
    return json::to_value(*d);
  });
}

Result<json::Value, api::Failure> get_diff(api::Context& cx, const api::Param<"id">& id, const GitDiffQuery& q) {
  return read_in(cx, id.value, q.worktree, [&](const fs::path& f) -> Result<json::Value> {
    if (q.untracked) {
      if (!q.path) return fail("untracked needs a path");
      return git::diff_untracked(f, *q.path);
    }
    return git::diff(f, q.path, q.staged, q.commit);
  });
}

Result<json::Value, api::Failure> get_file(api::Context& cx, const api::Param<"id">& id, const GitFileQuery& q) {
  return read_in(cx, id.value, q.worktree,
                 [&](const fs::path& f) { return git::file_content(f, q.path, q.rev, q.max.value_or(0)); });
}

Result<json::Value, api::Failure> get_blame(api::Context& cx, const api::Param<"id">& id,
                                            const repo_setup::PathQuery& q) {
  return read_in(cx, id.value, std::nullopt, [&](const fs::path& f) -> Result<json::Value> {
    auto runs = git::blame(f, q.path);
    if (!runs) return std::unexpected(std::move(runs.error()));
    return records(*runs);
  });
}

Result<json::Value, api::Failure> get_tags(api::Context& cx, const api::Param<"id">& id, const WorktreeQuery& q) {
  return read_in(cx, id.value, q.worktree, [&](const fs::path& f) -> Result<json::Value> {
    auto t = git::tags(f);
    if (!t) return std::unexpected(std::move(t.error()));
    return json::to_value(*t);
  });
}

Result<json::Value, api::Failure> get_branches(api::Context& cx, const api::Param<"id">& id, const WorktreeQuery& q) {
  return read_in(cx, id.value, q.worktree, [&](const fs::path& f) -> Result<json::Value> {
    auto b = git::branches(f);
    if (!b) return std::unexpected(std::move(b.error()));
    return records(*b);
  });
}

Result<json::Value, api::Failure> get_remotes(api::Context& cx, const api::Param<"id">& id, const WorktreeQuery& q) {
  return read_in(cx, id.value, q.worktree, [&](const fs::path& f) -> Result<json::Value> {
    auto r = git::remotes(f);
    if (!r) return std::unexpected(std::move(r.error()));
    return json::Value(json::Object{{"remotes", records(*r)}});
  });
}

Result<json::Value, api::Failure> get_stashes(api::Context& cx, const api::Param<"id">& id) {
  return read_in(cx, id.value, std::nullopt, [&](const fs::path& f) -> Result<json::Value> {
    auto st = git::stashes(f);
    if (!st) return std::unexpected(std::move(st.error()));
    return records(*st);
  });
}

Result<json::Value, api::Failure> get_stamp(api::Context& cx, const api::Param<"id">& id, const WorktreeQuery& q) {
  return read_in(cx, id.value, q.worktree,
                 [&](const fs::path& f) -> Result<json::Value> { return json::to_value(git_watch::stamp(f)); });
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/git/status", &get_status);
  routes.get("/api/projects/:id/git/log", &get_log);
  routes.get("/api/projects/:id/git/commit/:hash", &get_commit);
  routes.get("/api/projects/:id/git/diff", &get_diff);
  routes.get("/api/projects/:id/git/file", &get_file);
  routes.get("/api/projects/:id/git/blame", &get_blame);
  routes.get("/api/projects/:id/git/tags", &get_tags);
  routes.get("/api/projects/:id/git/branches", &get_branches);
  routes.get("/api/projects/:id/git/remotes", &get_remotes);
  routes.get("/api/projects/:id/git/stashes", &get_stashes);
  routes.get("/api/projects/:id/git/stamp", &get_stamp);
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/projects/:id/git/tools",
                "POST /api/projects/:id/git/rebase/continue",
                "POST /api/projects/:id/git/branch",
                "POST /api/projects/:id/git/checkout",
                "POST /api/projects/:id/git/merge/abort",
                "POST /api/projects/:id/git/rebase",
                "POST /api/projects/:id/git/rebase/abort",
                "POST /api/projects/:id/git/sync",
                "POST /api/projects/:id/git/tag",
                "POST /api/projects/:id/git/discard",
                "POST /api/projects/:id/git/merge",
                "POST /api/projects/:id/git/remote",
                "POST /api/projects/:id/git/stage",
                "POST /api/projects/:id/git/stash",
                "POST /api/projects/:id/git/unstage",
                "POST /api/projects/:id/git/commit",
                "POST /api/projects/:id/git/tools/launch"},
               "Git panel and agent worktrees");
  // The worktree rows.
  worktree_router(routes);
}

}  // namespace rez::git_panel

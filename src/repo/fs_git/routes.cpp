#include "repo/fs_git/routes.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "repo/fs_git/bodies.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/fs_git/queries.hpp"
#include "repo/fs_git/repo_path.hpp"
#include "repo/fs_git/status_answer.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/status.hpp"
#include "repo/git_watch/git_watch.hpp"

namespace rez::fs_git {

namespace fs = std::filesystem;

namespace {

template <class T>
using Answer = Result<T, api::Failure>;

// Every refusal of these routes is the error object {"error": sentence}.
api::Failure refused_by(const Refused& r) { return api::error_body(r.status, r.message); }
api::Failure git_failure(std::string text) { return api::error_body(std::move(text)); }

// The frame: the Files root, the repository, and on writes the guard.
Result<fs::path, api::Failure> repo_of(api::Context& cx, std::string_view repo, bool write) {
  auto root = files_root(cx.state().root);
  if (!root) return std::unexpected(refused_by(root.error()));
  auto folder = open_repo(*root, repo);
  if (!folder) return std::unexpected(refused_by(folder.error()));
  if (write)
    if (auto no = projects_guard(cx.state().root, *folder)) return std::unexpected(refused_by(*no));
  return folder;
}


Answer<CommitDetail> get_commit(api::Context& cx, const RepoQuery& q, const api::Param<"hash">& hash) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  auto got = read_commit(*repo, hash.value);
  if (!got) return std::unexpected(git_failure(std::move(got.error().message)));
  return std::move(*got);
}

Answer<json::Value> get_status(api::Context& cx, const FsStatusQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  // The stamp is taken before git reads, so a change made meanwhile shows
  // in the next poll.
  const auto st = git_watch::stamp(*repo);
  if (st.watching && q.since && *q.since == st.stamp) return unchanged_answer(q.repo, st);
  auto status = git::status(*repo, {{"GIT_CONFIG_COUNT", "1"},
                                    {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                                    {"GIT_CONFIG_VALUE_0", "false"}});
  if (!status) return std::unexpected(git_failure(std::move(status.error().message)));
  return status_answer(q.repo, *status, st);
}

Answer<git_watch::RepoStamp> get_stamp(api::Context& cx, const RepoQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  return git_watch::stamp(*repo);
}

Answer<LogAnswer> get_log(api::Context& cx, const FsLogQuery& q) {
  const auto page = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(q.limit.value_or(50), 1, 200));
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  if (q.path)
    if (auto no = refuse_hidden_paths(*repo, {*q.path})) return std::unexpected(refused_by(*no));
  auto commits = git::log(*repo, page, q.skip.value_or(0), q.path, q.all);
  if (!commits) return std::unexpected(git_failure(std::move(commits.error().message)));
  return LogAnswer{std::move(*commits)};
}

using PathsAction = Status (*)(const fs::path&, const std::vector<std::string>&);

Answer<OkAnswer> paths_action(api::Context& cx, const PathsBody& b, PathsAction action) {
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  if (auto no = refuse_hidden_paths(*repo, b.paths)) return std::unexpected(refused_by(*no));
  auto done = action(*repo, b.paths);
  if (!done) return std::unexpected(git_failure(std::move(done.error().message)));
  return OkAnswer{};
}

Answer<OkAnswer> post_stage(api::Context& cx, const PathsBody& b) { return paths_action(cx, b, &git::stage); }
Answer<OkAnswer> post_unstage(api::Context& cx, const PathsBody& b) { return paths_action(cx, b, &git::unstage); }
Answer<OkAnswer> post_discard(api::Context& cx, const PathsBody& b) { return paths_action(cx, b, &git::discard); }

Answer<CommitAnswer> post_commit(api::Context& cx, const CommitBody& b) {
  if (b.amend)
    return std::unexpected(api::error_body(
        400, "Amending rewrites the last commit, and this view does not rewrite history. Make a new commit instead."));
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto entry = git::commit(*repo, b.message);
  if (!entry) return std::unexpected(git_failure(std::move(entry.error().message)));
  return CommitAnswer{true, std::move(*entry)};
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/fs/git/commit/:hash", &get_commit);
  routes.get("/api/fs/git/status", &get_status);
  routes.get("/api/fs/git/stamp", &get_stamp);
  routes.get("/api/fs/git/log", &get_log);
  routes.post("/api/fs/git/stage", &post_stage);
  routes.post("/api/fs/git/unstage", &post_unstage);
  routes.post("/api/fs/git/discard", &post_discard);
  routes.post("/api/fs/git/commit", &post_commit);
  routes.later({"GET /api/fs/git/repos", "GET /api/fs/git/diff", "GET /api/fs/git/file", "GET /api/fs/git/branches",
                "GET /api/fs/git/remotes", "GET /api/fs/git/stashes", "GET /api/fs/git/tags", "GET /api/fs/git/blame",
                "POST /api/fs/git/branch", "POST /api/fs/git/tag", "POST /api/fs/git/checkout",
                "POST /api/fs/git/merge", "POST /api/fs/git/merge/abort", "POST /api/fs/git/sync",
                "POST /api/fs/git/stash"},
               "Git panel");
  // The reads served later refuse a query that does not decode already.
  routes.query<FsReposQuery>("GET", "/api/fs/git/repos");
  for (const char* path : {"/api/fs/git/branches", "/api/fs/git/tags", "/api/fs/git/stashes", "/api/fs/git/remotes"})
    routes.query<RepoQuery>("GET", path);
  routes.query<FsDiffQuery>("GET", "/api/fs/git/diff");
  routes.query<FsFileQuery>("GET", "/api/fs/git/file");
  routes.query<FsBlameQuery>("GET", "/api/fs/git/blame");
}

}  // namespace rez::fs_git

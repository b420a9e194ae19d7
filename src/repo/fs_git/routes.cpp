/*
 * Answers the git panel's HTTP requests under /api/fs/git, turning each into calls on the git
 * layer and its result into a JSON answer or an error object. A typical handler first gets the
 * repository folder through repo_of, then has the caller's paths checked by refuse_hidden_paths,
 * and only then runs git; the first step that fails ends the request with its own refusal.
 * Handlers that change a repository pass write = true, which adds the projects guard. The only
 * state kept between requests is found_repos, a short-lived list used by get_stamp and guarded by
 * found_mu. The router function at the end binds the handlers to their addresses.
 */
#include "repo/fs_git/routes.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "repo/fs_git/bodies.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/fs_git/listing.hpp"
#include "repo/fs_git/queries.hpp"
#include "repo/fs_git/repo_path.hpp"
#include "repo/fs_git/status_answer.hpp"
#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/contents.hpp"
#include "repo/git/more.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/sync.hpp"
#include "repo/git/status.hpp"
#include "repo/git_watch/git_watch.hpp"

namespace rez::fs_git {

namespace fs = std::filesystem;

namespace {

// What a handler returns: the value to send, or a Failure that already holds the finished error
// answer. Helpers with other error types are converted with refused_by, git_failure or op_failure
// on the way out.
template <class T>
using Answer = Result<T, api::Failure>;

// Every refusal of these routes is the error object {"error": sentence}.
api::Failure refused_by(const Refused& r) { return api::error_body(r.status, r.message); }
// No status is given here, so these failures carry the one error_body uses by default. Actions
// that must tell a conflict from a refusal go through op_failure instead.
api::Failure git_failure(std::string text) { return api::error_body(std::move(text)); }

// The frame: the Files root, the repository, and on writes the guard.
Result<fs::path, api::Failure> repo_of(api::Context& cx, std::string_view repo, bool write) {
  // The order matters: open_repo looks the name up under the root found here, and the guard needs
  // the opened folder. A failure at any step returns before git is run.
  auto root = files_root(cx.state().root);
  if (!root) return std::unexpected(refused_by(root.error()));
  auto folder = open_repo(*root, repo);
  if (!folder) return std::unexpected(refused_by(folder.error()));
  // Reads skip the guard. A new handler that changes the repository must pass true, or the guard
  // is silently left out, since nothing else in the handlers calls it.
  if (write)
    if (auto no = projects_guard(cx.state().root, *folder)) return std::unexpected(refused_by(*no));
  return folder;
}


Answer<CommitDetail> get_commit(api::Context& cx, const RepoQuery& q, const api::Param<"hash">& hash) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  auto got = read_commit(*repo, hash.value);
  if (!got) return std::unexpected(git_failure(std::move(got.error().message)));
  // The move is written out because *got is a part of the local result, not the local itself, so a
  // plain return would copy the value.
  return std::move(*got);
}

Answer<json::Value> get_status(api::Context& cx, const FsStatusQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  // The stamp is taken before git reads, so a change made meanwhile shows
  // in the next poll.
  const auto st = git_watch::ensure(*repo);
  // The short answer needs a live watch as well as an equal stamp: without a watch an equal stamp
  // does not prove that nothing changed, so git status is run in full. A caller that sends no
  // stamp also gets the full answer.
  if (st.watching && q.since && *q.since == st.stamp) return unchanged_answer(q.repo, st);
  // These pairs are git's way of taking configuration from the environment, and they outrank the
  // repository's own config. Setting core.fsmonitor to false for this one run keeps a polled
  // status from starting the monitor program or daemon which that config may name.
  auto status = git::status(*repo, {{"GIT_CONFIG_COUNT", "1"},
                                    {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                                    {"GIT_CONFIG_VALUE_0", "false"}});
  if (!status) return std::unexpected(git_failure(std::move(status.error().message)));
  // The stamp sent is the one taken before git ran, not a fresh one. A later stamp could cover a
  // change that this status did not see, and the caller's next poll would then be told that
  // nothing changed.
  return status_answer(q.repo, *status, st);
}

// The repositories the stamp route found lately, by Files root and name:
// a window polls the stamp every few seconds, and a stamp reads no more
// than the times and sizes of git's own files, so a folder found in the
// last second is not looked for again. Refusals are never kept.
struct FoundRepo {
  // Root and name together are the key. The same repository name under another Files root is
  // another folder, so neither may be compared alone.
  fs::path root;
  std::string name;
  fs::path folder;
  // Steady clock, so setting the system time neither keeps an entry alive nor ends it early.
  std::chrono::steady_clock::time_point at;
};
// The upper bound of found_repos. The list is scanned from end to end on each stamp request, so it
// has to stay small.
constexpr std::size_t kFoundRepos = 16;
// Guards found_repos. It is held for the scan and for the update, but not while open_repo runs, so
// a slow lookup does not hold up other stamp requests.
std::mutex found_mu;
std::vector<FoundRepo> found_repos;

// Does the work of repo_of by hand, because the lookup in found_repos has to come between finding
// the root and opening the repository. As a read it needs no projects guard.
Answer<git_watch::GitWatchStatus> get_stamp(api::Context& cx, const RepoQuery& q) {
  auto root = files_root(cx.state().root);
  if (!root) return std::unexpected(refused_by(root.error()));
  // Read once, before the lookup, and used for both the age test and the new entry. The age
  // therefore counts from before open_repo ran, so a slow lookup shortens an entry's life and
  // never lengthens it.
  const auto now = std::chrono::steady_clock::now();
  std::optional<fs::path> folder;
  {
    // The folder is copied out under the lock, because another request may erase or move the
    // entries as soon as the lock is released.
    std::lock_guard lk(found_mu);
    for (const auto& f : found_repos)
      if (f.name == q.repo && f.root.native() == root->native() && now - f.at < std::chrono::seconds(1)) folder = f.folder;
  }
  if (!folder) {
    auto repo = open_repo(*root, q.repo);
    if (!repo) return std::unexpected(refused_by(repo.error()));
    folder = *repo;
    // The lock was free during open_repo, so another request may have added the same repository
    // meanwhile. The erase below therefore drops the entry with this key as well as the expired
    // ones, which keeps one entry per key.
    std::lock_guard lk(found_mu);
    std::erase_if(found_repos, [&](const FoundRepo& f) {
      return (f.root == *root && f.name == q.repo) || now - f.at >= std::chrono::seconds(1);
    });
    // New entries go to the back, so the front is the one added earliest. With 16 entries still
    // fresh, the front one goes, 15 remain, and the push brings the list back to 16.
    if (found_repos.size() >= kFoundRepos) found_repos.erase(found_repos.begin());
    found_repos.push_back(FoundRepo{*root, q.repo, *folder, now});
  }
  // Reached with a folder from either path. Only the folder is remembered; the stamp itself is
  // asked for on each request, so a hit in the list never returns an old stamp.
  return git_watch::ensure(*folder);
}

Answer<LogAnswer> get_log(api::Context& cx, const FsLogQuery& q) {
  // No limit gives 50, 0 gives 1 and 1000 gives 200. The clamp works on 64 bits and the narrowing
  // comes after it, so a huge limit becomes 200 instead of wrapping round to a small number.
  const auto page = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(q.limit.value_or(50), 1, 200));
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  // The path is optional here: without one the log is not narrowed to a path and there is nothing
  // to check. With one, the check has to come before git::log, which would otherwise show the
  // history of a hidden path.
  if (q.path)
    if (auto no = refuse_hidden_paths(*repo, {*q.path})) return std::unexpected(refused_by(*no));
  auto commits = git::log(*repo, page, q.skip.value_or(0), q.path, q.all);
  if (!commits) return std::unexpected(git_failure(std::move(commits.error().message)));
  return LogAnswer{std::move(*commits)};
}

using PathsAction = Status (*)(const fs::path&, const std::vector<std::string>&);

// The shared body of stage, unstage and discard, which differ only in the git function passed as
// action. That function must take the folder and the path list and return a Status.
Answer<OkAnswer> paths_action(api::Context& cx, const PathsBody& b, PathsAction action) {
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  // The whole list is checked before the action runs, so one refused path means that none of the
  // paths is touched.
  if (auto no = refuse_hidden_paths(*repo, b.paths)) return std::unexpected(refused_by(*no));
  auto done = action(*repo, b.paths);
  if (!done) return std::unexpected(git_failure(std::move(done.error().message)));
  return OkAnswer{};
}

Answer<OkAnswer> post_stage(api::Context& cx, const PathsBody& b) { return paths_action(cx, b, &git::stage); }
Answer<OkAnswer> post_unstage(api::Context& cx, const PathsBody& b) { return paths_action(cx, b, &git::unstage); }
Answer<OkAnswer> post_discard(api::Context& cx, const PathsBody& b) { return paths_action(cx, b, &git::discard); }

Answer<CommitAnswer> post_commit(api::Context& cx, const CommitBody& b) {
  // Refused before the repository is opened, so the caller gets this sentence even when the
  // repository name is wrong too.
  if (b.amend)
    return std::unexpected(api::error_body(
        400, "Amending rewrites the last commit, and this view does not rewrite history. Make a new commit instead."));
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto entry = git::commit(*repo, b.message);
  if (!entry) return std::unexpected(git_failure(std::move(entry.error().message)));
  return CommitAnswer{true, std::move(*entry)};
}

// A git action's failure: refused 400, conflict 409.
api::Failure op_failure(git::OpError e) {
  return api::error_body(e.kind == git::OpError::Kind::conflict ? 409 : 400, std::move(e.message));
}

Answer<json::Value> get_branches(api::Context& cx, const RepoQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  auto list = git::branches(*repo);
  if (!list) return std::unexpected(git_failure(std::move(list.error().message)));
  json::Array out;
  for (const auto& b : *list) out.push_back(json::to_value(b));
  return json::Value(std::move(out));
}

Answer<OkAnswer> post_branch(api::Context& cx, const BranchBody& b) {
  // Only these two actions have the name checked here. The others pass it on unchecked, so a
  // branch that already has such a name can still be given to them.
  if (b.action == "create" || b.action == "checkout")
    if (auto plus = git::plus_branch_name(b.name)) return std::unexpected(api::error_body(400, *plus));
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto done = git::branch_action(*repo, b.action, b.name, b.from, b.force);
  // Branch actions report an OpError, so op_failure is used here: a conflict is answered with 409
  // and any other kind with 400. The handlers that go through git_failure have no such
  // distinction.
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  return OkAnswer{};
}

Answer<git::TagList> get_tags(api::Context& cx, const RepoQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  auto list = git::tags(*repo);
  if (!list) return std::unexpected(git_failure(std::move(list.error().message)));
  return std::move(*list);
}

// A body whose keys are looked at before it is read as its record: a key
// holding "force" is refused first, then the record is read (the reader's
// own answer when it does not fit).
template <class Body>
Result<Body, api::Failure> keyed_body(api::Context& cx, std::string_view what, std::string_view why) {
  // Works on the raw text of the request, because a record holds only its own fields and could not
  // show that an extra forcing key was sent.
  if (auto no = refuse_forced_body(cx.request().body, what, why)) return std::unexpected(refused_by(*no));
  // The content type is given as a constant, so the body is read as JSON whatever type the request
  // itself declares.
  auto body = json::read_body<Body>(std::string_view("application/json"), cx.request().body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  return std::move(*body);
}

// Takes only the context, not a ready record as post_branch does: keyed_body must see the raw body
// before it is parsed. Declaring a TagBody parameter would move the parsing ahead of that check.
Answer<json::Value> post_tag(api::Context& cx) {
  auto b = keyed_body<TagBody>(cx, "A tag", "an existing tag is not moved, and nothing is overwritten.");
  if (!b) return std::unexpected(b.error());
  auto repo = repo_of(cx, b->repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto done = git::tag_action(*repo, b->action, b->name, b->rev, b->message);
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  return std::move(*done);
}

// Like post_tag, reads its body through keyed_body so that a forcing key is refused before the
// record is read. What is checked out is a revision with a detached head; branches are checked out
// through post_branch.
Answer<json::Value> post_checkout(api::Context& cx) {
  auto b = keyed_body<CheckoutBody>(
      cx, "A checkout", "git's refusal to overwrite your changes is not overridden, so commit or stash them first.");
  if (!b) return std::unexpected(b.error());
  auto repo = repo_of(cx, b->repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto done = git::checkout_detached(*repo, b->rev);
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  return std::move(*done);
}

Answer<OkAnswer> post_sync(api::Context& cx) {
  // Forcing keys are refused whatever else the body holds, before it is read.
  if (auto no = refuse_force_push(cx.request().body)) return std::unexpected(refused_by(*no));
  // The same two steps as keyed_body, written out because a push has its own check,
  // refuse_force_push.
  auto b = json::read_body<SyncBody>(std::string_view("application/json"), cx.request().body);
  if (!b) return std::unexpected(api::Failure(api::from_body(std::move(b.error()))));
  auto repo = repo_of(cx, b->repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto done = git::panel_sync(*repo, b->op, b->mode, b->remote, b->track);
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  return OkAnswer{};
}

Answer<OkAnswer> post_merge(api::Context& cx, const MergeBody& b) {
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto done = git::merge(*repo, b.name);
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  return OkAnswer{};
}

Answer<OkAnswer> post_merge_abort(api::Context& cx, const RepoBody& b) {
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto done = git::merge_abort(*repo);
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  return OkAnswer{};
}

Answer<json::Value> get_stashes(api::Context& cx, const RepoQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  auto list = git::stashes(*repo);
  if (!list) return std::unexpected(git_failure(std::move(list.error().message)));
  json::Array out;
  for (const auto& e : *list) out.push_back(json::to_value(e));
  return json::Value(std::move(out));
}

Answer<OkAnswer> post_stash(api::Context& cx, const StashBody& b) {
  auto repo = repo_of(cx, b.repo, true);
  if (!repo) return std::unexpected(repo.error());
  auto done = git::stash_action(*repo, b.action, b.ref, b.message, b.include_untracked);
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  return OkAnswer{};
}

Answer<RemotesAnswer> get_remotes(api::Context& cx, const RepoQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  auto list = git::remotes(*repo);
  if (!list) return std::unexpected(git_failure(std::move(list.error().message)));
  return RemotesAnswer{std::move(*list)};
}

Answer<json::Value> get_diff(api::Context& cx, const FsDiffQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  if (q.path)
    if (auto no = refuse_hidden_paths(*repo, {*q.path})) return std::unexpected(refused_by(*no));
  // This must stay ahead of the next line, which reads *q.path without testing it whenever
  // untracked is set.
  if (q.untracked && !q.path) return std::unexpected(api::error_body(400, "untracked needs a path"));
  // For an untracked file the staged and commit values of the query are ignored.
  auto doc = q.untracked ? git::diff_untracked(*repo, *q.path) : git::diff(*repo, q.path, q.staged, q.commit);
  if (!doc) return std::unexpected(git_failure(std::move(doc.error().message)));
  return std::move(*doc);
}

Answer<json::Value> get_file(api::Context& cx, const FsFileQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  // The path is required here, unlike in the log and the diff, so it is checked on each request.
  // The check applies whichever revision is asked for.
  if (auto no = refuse_hidden_paths(*repo, {q.path})) return std::unexpected(refused_by(*no));
  auto doc = git::file_content(*repo, q.path, q.rev, q.max.value_or(0));
  if (!doc) return std::unexpected(git_failure(std::move(doc.error().message)));
  return std::move(*doc);
}

Answer<json::Value> get_blame(api::Context& cx, const FsBlameQuery& q) {
  auto repo = repo_of(cx, q.repo, false);
  if (!repo) return std::unexpected(repo.error());
  if (auto no = refuse_hidden_paths(*repo, {q.path})) return std::unexpected(refused_by(*no));
  auto runs = git::blame(*repo, q.path);
  if (!runs) return std::unexpected(git_failure(std::move(runs.error().message)));
  json::Array out;
  for (const auto& c : *runs) out.push_back(json::to_value(c));
  return json::Value(std::move(out));
}

// Does not use repo_of, because the folder to search need not be a repository itself. It only has
// to resolve inside the Files root and be a folder.
Answer<json::Value> get_repos(api::Context& cx, const FsReposQuery& q) {
  auto root = files_root(cx.state().root);
  if (!root) return std::unexpected(refused_by(root.error()));
  auto folder = resolve_in_root(*root, q.path);
  if (!folder) return std::unexpected(refused_by(folder.error()));
  std::error_code ec;
  // The error_code form does not throw. A path that is missing or cannot be examined counts as not
  // a folder and gets the same 400.
  if (!fs::is_directory(*folder, ec)) return std::unexpected(api::error_body(400, "'" + q.path + "' is not a folder"));
  return repos_listing(fs::canonical(*root, ec), *folder, Limits{});
}

}  // namespace

// The handler's parameters decide what is read from the request before it runs: a query or body
// record, or nothing but the context for those that read the body themselves. The name after the
// colon in a route must equal the one in the handler's Param, as "hash" does in get_commit.
void router(api::Routes& routes) {
  routes.get("/api/fs/git/commit/:hash", &get_commit);
  routes.get("/api/fs/git/status", &get_status);
  routes.get("/api/fs/git/stamp", &get_stamp);
  routes.get("/api/fs/git/log", &get_log);
  routes.post("/api/fs/git/stage", &post_stage);
  routes.post("/api/fs/git/unstage", &post_unstage);
  routes.post("/api/fs/git/discard", &post_discard);
  routes.post("/api/fs/git/commit", &post_commit);
  routes.get("/api/fs/git/branches", &get_branches);
  routes.post("/api/fs/git/branch", &post_branch);
  routes.get("/api/fs/git/tags", &get_tags);
  routes.post("/api/fs/git/tag", &post_tag);
  routes.post("/api/fs/git/checkout", &post_checkout);
  routes.post("/api/fs/git/sync", &post_sync);
  routes.post("/api/fs/git/merge", &post_merge);
  routes.post("/api/fs/git/merge/abort", &post_merge_abort);
  routes.get("/api/fs/git/stashes", &get_stashes);
  routes.post("/api/fs/git/stash", &post_stash);
  routes.get("/api/fs/git/remotes", &get_remotes);
  routes.get("/api/fs/git/diff", &get_diff);
  routes.get("/api/fs/git/file", &get_file);
  routes.get("/api/fs/git/blame", &get_blame);
  routes.get("/api/fs/git/repos", &get_repos);
}

}  // namespace rez::fs_git

/*
 * Serves a project's Git tab over HTTP and registers its routes in router(). Requests that need a
 * checkout find the project first and then the folder through checkout_of(). Most reads then go
 * through read_in(), whose failures carry the project's repository record; writes go through
 * change_in(), which runs one git action and appends to the changelog only if it succeeded. The
 * handlers keep no state of their own, but the hooks must be set before requests arrive, or
 * commits get no agent trailer and changes no changelog entry.
 */
#include "repo/git_panel/routes.hpp"

#include <algorithm>
#include <functional>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/fs_git/repo_path.hpp"
#include "repo/git/actions.hpp"
#include "repo/git/contents.hpp"
#include "repo/git/more.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/status.hpp"
#include "repo/git/sync.hpp"
#include "repo/git/tools.hpp"
#include "repo/git_watch/git_watch.hpp"
#include "repo/git_panel/bodies.hpp"
#include "repo/git_panel/hooks.hpp"
#include "repo/git_panel/queries.hpp"
#include "repo/git_panel/worktree_routes.hpp"
#include "repo/repo_setup/queries.hpp"
#include "repo/worktrees/registry.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::git_panel {

namespace fs = std::filesystem;

namespace {

// A failure of the reads: {error, repo: the repository status record}
// (the plain-folder layer makes a 400 of a plain folder its 409).
api::Failure repo_failure(std::string text, const project::Project& p) {
  // The status is chosen from the error text and kept; only the body grows by the `repo` record,
  // so the client can show why the repository can't be used.
  const api::ApiError e = api::from_text(std::move(text));
  json::Value record = resolve::repo_report(p.meta.repo, p.meta.working_dir);
  return api::error_with(e.status, e.message, json::Value(json::Object{{"repo", record}}));
}

// The checkout a request names: the repository itself, or the folder of
// one of the worktrees git lists for it (the main checkout among them),
// compared where each really is.
Result<fs::path> checkout_of(const project::Project& p, const std::optional<std::string>& worktree) {
  auto repo = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Blank counts as absent: a `worktree` of "  " is trimmed to nothing and means the repository
  // itself.
  const std::string named(text::trim(worktree.value_or("")));
  if (named.empty()) return fs::path(*repo);
  // The name is only looked up in git's own list and never used as a path directly, so a request
  // can't point these routes at some other folder.
  auto found = worktrees::find_listed(*repo, named);
  if (!found) return std::unexpected(std::move(found.error()));
  std::error_code ec;
  // git goes on listing a worktree after its folder has been deleted. canonical() fails for such a
  // folder, which gives a clear refusal here instead of an error from a later git command;
  // otherwise it also resolves symbolic links.
  fs::path here = fs::canonical(fs::path(found->path), ec);
  if (ec) return fail("'" + named + "' is not a directory that exists");
  return here;
}

// Does the steps of read_in() itself, because the answer needs the project's settings beside git's
// result: the configured repository, null when there is none, and the report on it.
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
  // Kept beside the folder so that a read failing later can still build its error body from the
  // project's settings.
  project::Project project;
  fs::path folder;
};
// The two failures differ in shape: an unknown project has no repository to report on, so only a
// failing checkout adds the `repo` record.
Result<Checkout, api::Failure> checkout_for(api::Context& cx, std::string_view id,
                                            const std::optional<std::string>& worktree) {
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return std::unexpected(api::Failure(api::from_text(std::move(p.error().message))));
  auto folder = checkout_of(*p, worktree);
  if (!folder) return std::unexpected(repo_failure(std::move(folder.error().message), *p));
  return Checkout{std::move(*p), std::move(*folder)};
}

// Turns a list of records into a JSON array; an empty list gives [] rather than null.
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
  // `read` gets only the folder and returns a plain error; the wrapping into the family's error
  // body happens here once for all its callers.
  Result<json::Value> got = read(c->folder);
  if (!got) return std::unexpected(repo_failure(std::move(got.error().message), c->project));
  return std::move(*got);
}

Result<json::Value, api::Failure> get_log(api::Context& cx, const api::Param<"id">& id, const GitLogQuery& q) {
  // Without a limit the page is 50; 0 becomes 1 and 500 becomes 200. Clamping in 64 bits before
  // the cast matters, as a huge value would otherwise wrap round to an arbitrary small one.
  const auto page = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(q.limit.value_or(50), 1, 200));
  return read_in(cx, id.value, std::nullopt, [&](const fs::path& f) -> Result<json::Value> {
    auto commits = git::log(f, page, q.skip.value_or(0), q.path, q.all);
    if (!commits) return std::unexpected(std::move(commits.error()));
    return json::Value(json::Object{{"commits", records(*commits)}});
  });
}

// Takes no worktree, because the worktrees of a repository share one object store and a hash names
// the same commit in each.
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
    // `untracked` is looked at first and wins: `staged` and `commit` are then ignored. It needs a
    // path, since the diff is made for a single file that git doesn't track.
    if (q.untracked) {
      if (!q.path) return fail("untracked needs a path");
      return git::diff_untracked(f, *q.path);
    }
    return git::diff(f, q.path, q.staged, q.commit);
  });
}

Result<json::Value, api::Failure> get_file(api::Context& cx, const api::Param<"id">& id, const GitFileQuery& q) {
  // A missing `max` is passed on as 0, so git::file_content can't tell it from an explicit 0.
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

// The answer is a bare array, whereas get_remotes wraps its list in an object; clients depend on
// the difference.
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
  // The stamp is whatever git_watch::subscribe returns, so asking for it also makes that call for
  // this checkout and project.
  return read_in(cx, id.value, q.worktree,
                 [&](const fs::path& f) -> Result<json::Value> { return json::to_value(git_watch::subscribe(f, id.value)); });
}

// ---------------------------------------------------------------- the writes
// Each change: the project, its checkout (the repository or a named
// worktree), the one git action, then the project's changelog entry; a
// failure is {error}: 409 for a conflict, else 404 or 400 by its text. The
// entry's arguments are read after the action (a commit's name its hash).

template <class T>
using Answer = Result<T, api::Failure>;

// Only the conflict kind has a fixed status. It tells the client that git stopped halfway or that
// the change clashes with what is there, for example a merge answered with 409.
api::Failure op_failure(git::OpError e) {
  if (e.kind == git::OpError::Kind::conflict) return api::error_body(409, std::move(e.message));
  return api::error_body(std::move(e.message));
}

// Keeps the error as it is, so a conflict reported by the action still becomes a 409.
git::OpResult<json::Value> ok_of(git::OpResult<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return json::Value(json::Object{{"ok", true}});
}
// A plain Status has no kind, so its failure is marked as refused and can't become a 409 in
// op_failure().
git::OpResult<json::Value> ok_of(Status done) {
  if (!done) return std::unexpected(git::OpError::refused(std::move(done.error().message)));
  return json::Value(json::Object{{"ok", true}});
}

using Work = std::function<git::OpResult<json::Value>(const fs::path&)>;

// The frame of every write here. `work` runs before this returns, so the handlers' lambdas may
// hold their locals by reference. `args` is a reference for the same reason: post_commit fills in
// the object behind it while `work` runs.
Answer<json::Value> change_in(api::Context& cx, std::string_view id, const std::optional<std::string>& worktree,
                              const std::string& tool, const json::Value& args, const Work& work) {
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return std::unexpected(api::error_body(std::move(p.error().message)));
  auto folder = checkout_of(*p, worktree);
  if (!folder) return std::unexpected(api::error_body(std::move(folder.error().message)));
  // The action comes before the entry, so a refused or conflicting change returns on the next line
  // and is never recorded.
  auto done = work(*folder);
  if (!done) return std::unexpected(op_failure(std::move(done.error())));
  // With no hook set the change is answered without an entry. If the append fails, its error
  // becomes the answer; the git action has been carried out by then and is not undone here.
  if (auto append = hooks().append_changelog)
    if (auto logged = append(cx.state().root, id, tool, args); !logged)
      return std::unexpected(api::error_body(std::move(logged.error().message)));
  return std::move(*done);
}

// The project's repository itself (the routes without a worktree).
const std::optional<std::string> kRepository;

// An absent value is recorded as null instead of being left out, so the entries of one tool have
// the same keys: a tag made without a revision logs "rev":null.
json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// Records the paths just as the request gave them, blanks included; " b.txt " is logged untrimmed
// although b.txt is what gets staged.
json::Value paths_of(const std::vector<std::string>& paths) {
  json::Array out;
  for (const auto& p : paths) out.emplace_back(p);
  return json::Value(json::Object{{"paths", json::Value(std::move(out))}});
}

// The git function is a template argument, so the three handlers below differ only in that
// function and in the tool name under which the change is logged.
template <Status (*Action)(const fs::path&, const std::vector<std::string>&)>
Answer<json::Value> paths_change(api::Context& cx, std::string_view id, const TabPathsBody& b, const char* tool) {
  return change_in(cx, id, b.worktree, tool, paths_of(b.paths),
                   [&](const fs::path& f) { return ok_of(Action(f, b.paths)); });
}

Answer<json::Value> post_stage(api::Context& cx, const api::Param<"id">& id, const TabPathsBody& b) {
  return paths_change<&git::stage>(cx, id.value, b, "git_stage");
}
Answer<json::Value> post_unstage(api::Context& cx, const api::Param<"id">& id, const TabPathsBody& b) {
  return paths_change<&git::unstage>(cx, id.value, b, "git_unstage");
}
Answer<json::Value> post_discard(api::Context& cx, const api::Param<"id">& id, const TabPathsBody& b) {
  return paths_change<&git::discard>(cx, id.value, b, "git_discard");
}

// Trailing white space goes; then the acting agent's trailer, once.
std::string signed_message(const api::Context& cx, const std::string& message) {
  // Both hooks are needed: one finds the agent, the other writes the trailer. Without either, the
  // message goes on untouched.
  const auto& h = hooks();
  if (!h.acting_agent || !h.with_agent_trailer) return message;
  auto agent = h.acting_agent(cx.request().headers);
  // A blank message is returned as it is, so that git::commit can still refuse it as empty; with a
  // trailer added it would no longer look empty.
  if (!agent || text::trim(message).empty()) return message;
  // Cuts white space from the end one character at a time, while the start and the inside stay as
  // written. "add b\n\n" becomes "add b", so the trailer is not pushed away from the text by
  // leftover blank lines.
  std::string_view kept(message);
  while (!kept.empty() && text::trim(kept.substr(kept.size() - 1)).empty()) kept.remove_suffix(1);
  return h.with_agent_trailer(kept, *agent);
}

Answer<json::Value> post_commit(api::Context& cx, const api::Param<"id">& id, const TabCommitBody& b) {
  // Checked before the project is looked up, so an amend is refused in the same way whatever the
  // project's state.
  if (b.amend)
    return std::unexpected(api::error_body(
        400, "Amending rewrites the last commit, and this view does not rewrite history. Make a new commit instead."));
  const std::string message = signed_message(cx, b.message);
  // Starts out empty because the hash exists only after the commit. It must be passed to
  // change_in() as this very object: the lambda assigns to it, and change_in() reads it afterwards
  // for the entry.
  json::Value args;
  return change_in(cx, id.value, b.worktree, "git_commit", args, [&](const fs::path& f) -> git::OpResult<json::Value> {
    auto c = git::commit(f, message);
    if (!c) return std::unexpected(git::OpError::refused(std::move(c.error().message)));
    // `amend` can only be false at this point, as true was refused above.
    args = json::Value(json::Object{{"hash", c->hash}, {"subject", c->subject}, {"amend", false}});
    return json::Value(json::Object{{"ok", true}, {"commit", json::to_value(*c)}});
  });
}

Answer<json::Value> post_branch(api::Context& cx, const api::Param<"id">& id, const TabBranchBody& b) {
  json::Value args(json::Object{{"name", b.name}, {"from", text_or_null(b.from)}, {"force", b.force}});
  // The tool name takes in the action as sent. An unknown one such as "rename" is refused by the
  // git call, so no entry appears under a made-up name.
  return change_in(cx, id.value, b.worktree, "git_branch_" + b.action, std::move(args),
                   [&](const fs::path& f) -> git::OpResult<json::Value> {
                     // Only actions that would create or switch to such a name are checked for a
                     // leading '+'; a delete goes straight on to git::branch_action.
                     if (b.action == "create" || b.action == "checkout")
                       if (auto plus = git::plus_branch_name(b.name)) return std::unexpected(git::OpError::refused(*plus));
                     return ok_of(git::branch_action(f, b.action, b.name, b.from, b.force));
                   });
}

// A body whose keys are looked at (the forcing ones refused) before it is
// read as its record.
template <class Body>
Answer<Body> unforced(api::Context& cx, std::optional<fs_git::Refused> no) {
  // The caller's check has already run on the raw body, because a key such as "Force" is no member
  // of the record and decoding alone would not show that it was sent.
  if (no) return std::unexpected(api::error_body(no->status, no->message));
  // The content type is given as a constant, so the body is read as JSON whatever the request's
  // header says.
  auto body = json::read_body<Body>(std::string_view("application/json"), cx.request().body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  return std::move(*body);
}

Answer<json::Value> post_checkout(api::Context& cx, const api::Param<"id">& id) {
  auto b = unforced<RevisionBody>(
      cx, fs_git::refuse_forced_body(cx.request().body, "A checkout",
                                     "git's refusal to overwrite your changes is not overridden, so commit or stash "
                                     "them first."));
  if (!b) return std::unexpected(b.error());
  // checkout_detached builds its own answer, with the branch that was left in `from`, so it is not
  // passed through ok_of().
  return change_in(cx, id.value, b->worktree, "git_checkout_revision", json::Value(json::Object{{"rev", b->rev}}),
                   [&](const fs::path& f) { return git::checkout_detached(f, b->rev); });
}

Answer<json::Value> post_tag(api::Context& cx, const api::Param<"id">& id) {
  auto b = unforced<TabTagBody>(
      cx, fs_git::refuse_forced_body(cx.request().body, "A tag", "an existing tag is not moved, and nothing is overwritten."));
  if (!b) return std::unexpected(b.error());
  // A message of blanks only counts as none, so the entry says the tag is not annotated.
  const bool annotated = b->message && !text::trim(*b->message).empty();
  // Only create and delete have names of their own. "inspect" is logged as plain git_tag, and so
  // would be any other action that the git call accepted.
  const std::string tool = b->action == "create" ? "git_tag_create" : b->action == "delete" ? "git_tag_delete" : "git_tag";
  json::Value args(json::Object{{"name", b->name}, {"rev", text_or_null(b->rev)}, {"annotated", annotated}});
  // The tag body has no worktree member, and tags belong to the whole repository, so the action
  // runs there.
  return change_in(cx, id.value, kRepository, tool, std::move(args),
                   [&](const fs::path& f) { return git::tag_action(f, b->action, b->name, b->rev, b->message); });
}

Answer<json::Value> post_sync(api::Context& cx, const api::Param<"id">& id) {
  // Has its own check, with a refusal worded for pushes, but like the other forced bodies it is
  // made before the body is decoded.
  auto b = unforced<TabSyncBody>(cx, fs_git::refuse_force_push(cx.request().body));
  if (!b) return std::unexpected(b.error());
  // The operation goes into the tool name, as in git_sync_pull, so the arguments hold only the
  // mode and the remote; `track` is not recorded.
  json::Value args(json::Object{{"mode", text_or_null(b->mode)}, {"remote", text_or_null(b->remote)}});
  return change_in(cx, id.value, b->worktree, "git_sync_" + b->op, args, [&](const fs::path& f) {
    return ok_of(git::panel_sync(f, b->op, b->mode, b->remote, b->track));
  });
}

Answer<json::Value> post_merge(api::Context& cx, const api::Param<"id">& id, const TabMergeBody& b) {
  // A merge that stops on a conflict comes back as a 409 and is not logged; the checkout stays in
  // the middle of it until it is resolved or aborted.
  return change_in(cx, id.value, b.worktree, "git_merge", json::Value(json::Object{{"name", b.name}}),
                   [&](const fs::path& f) { return ok_of(git::merge(f, b.name)); });
}

Answer<json::Value> post_merge_abort(api::Context& cx, const api::Param<"id">& id) {
  // There is nothing to record besides the abort itself, so the arguments are an empty object and
  // the entry reads {}.
  return change_in(cx, id.value, kRepository, "git_merge_abort", json::Value(json::Object{}),
                   [](const fs::path& f) { return ok_of(git::merge_abort(f)); });
}

Answer<json::Value> post_rebase(api::Context& cx, const api::Param<"id">& id, const NameBody& b) {
  // Takes the repository itself, as do the abort and continue routes below, so the three act on
  // the same unfinished rebase.
  return change_in(cx, id.value, kRepository, "git_rebase", json::Value(json::Object{{"name", b.name}}),
                   [&](const fs::path& f) { return ok_of(git::rebase_onto(f, b.name)); });
}

Answer<json::Value> post_rebase_abort(api::Context& cx, const api::Param<"id">& id) {
  return change_in(cx, id.value, kRepository, "git_rebase_abort", json::Value(json::Object{}),
                   [](const fs::path& f) { return ok_of(git::rebase_abort(f)); });
}

Answer<json::Value> post_rebase_continue(api::Context& cx, const api::Param<"id">& id) {
  // Can end in a conflict again, since each replayed commit may stop it; the 409 then means that
  // the rebase is still under way.
  return change_in(cx, id.value, kRepository, "git_rebase_continue", json::Value(json::Object{}),
                   [](const fs::path& f) { return ok_of(git::rebase_continue(f)); });
}

Answer<json::Value> post_stash(api::Context& cx, const api::Param<"id">& id, const TabStashBody& b) {
  // Whether untracked files went along is not part of the entry.
  json::Value args(json::Object{{"ref", text_or_null(b.ref)}, {"message", text_or_null(b.message)}});
  return change_in(cx, id.value, kRepository, "git_stash_" + b.action, args, [&](const fs::path& f) {
    return ok_of(git::stash_action(f, b.action, b.ref, b.message, b.include_untracked));
  });
}

Answer<json::Value> post_remote(api::Context& cx, const api::Param<"id">& id, const RemoteAddBody& b) {
  // The address is not recorded: it may name a host the changelog need not.
  json::Value args(json::Object{{"name", b.name}, {"replace", b.replace}});
  // add_remote's answer is passed on as it is, because it may say "existed" or "replaced" beside
  // ok. A remote that was already there counts as a success and is logged too.
  return change_in(cx, id.value, kRepository, "git_remote_add", std::move(args),
                   [&](const fs::path& f) { return git::add_remote(f, b.name, b.url, b.replace); });
}

Answer<json::Value> get_tools(api::Context& cx, const api::Param<"id">& id) {
  // Only checks that the project exists. The tools belong to the machine, so the list is answered
  // even when the project's repository can't be used.
  auto p = project_reads::get(cx.state().root, id.value);
  if (!p) return std::unexpected(api::error_body(std::move(p.error().message)));
  return records(git::desktop_tools());
}

Answer<json::Value> post_tools_launch(api::Context& cx, const api::Param<"id">& id, const ToolBody& b) {
  // Goes through change_in() although git changes nothing, which gives the tool the repository's
  // folder and records the launch.
  return change_in(cx, id.value, kRepository, "git_tool_launch", json::Value(json::Object{{"tool", b.tool}}),
                   [&](const fs::path& f) { return ok_of(git::open_in_tool(f, b.tool)); });
}

}  // namespace

// A handler's parameters state what it needs from the request: path parts, a query record or a
// body record. Checkout, tag and sync list no body because they look at its raw text first, and an
// endpoint switched to a body parameter would lose that check.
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
  routes.post("/api/projects/:id/git/stage", &post_stage);
  routes.post("/api/projects/:id/git/unstage", &post_unstage);
  routes.post("/api/projects/:id/git/discard", &post_discard);
  routes.post("/api/projects/:id/git/commit", &post_commit);
  routes.post("/api/projects/:id/git/branch", &post_branch);
  routes.post("/api/projects/:id/git/checkout", &post_checkout);
  routes.post("/api/projects/:id/git/tag", &post_tag);
  routes.post("/api/projects/:id/git/sync", &post_sync);
  routes.post("/api/projects/:id/git/merge", &post_merge);
  routes.post("/api/projects/:id/git/merge/abort", &post_merge_abort);
  routes.post("/api/projects/:id/git/rebase", &post_rebase);
  routes.post("/api/projects/:id/git/rebase/abort", &post_rebase_abort);
  routes.post("/api/projects/:id/git/rebase/continue", &post_rebase_continue);
  routes.post("/api/projects/:id/git/stash", &post_stash);
  routes.post("/api/projects/:id/git/remote", &post_remote);
  routes.get("/api/projects/:id/git/tools", &get_tools);
  routes.post("/api/projects/:id/git/tools/launch", &post_tools_launch);
  // The worktree rows.
  worktree_router(routes);
}

}  // namespace rez::git_panel

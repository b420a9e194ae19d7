/*
 * Turns HTTP requests about a project's git history into calls on its checkout, and the results
 * into JSON answers. Reads other than the history run through in_checkout, which finds the folder,
 * does the work and maps a failure to an answer. Changes run through changed, which wraps
 * in_checkout and writes a changelog entry once the work has succeeded. Checks that need no
 * folder, such as the person check or the reset mode, come before either helper, so a request they
 * refuse never touches the repository.
 */
#include "repo/git_ops/routes.hpp"

#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "repo/git_ops/bodies.hpp"
#include "repo/git_ops/frame.hpp"
#include "repo/git_ops/history.hpp"
#include "repo/git_ops/hunks.hpp"
#include "repo/git_ops/remote.hpp"
#include "repo/git_ops/rewrite.hpp"

namespace rez::git_ops {

namespace fs = std::filesystem;

namespace {

using Answer = Result<json::Value, api::Failure>;
using Id = api::Param<"id">;

// The checkout, then the work; a refusal answered by its kind.
template <class Work>
Answer in_checkout(api::Context& cx, const Id& id, const std::optional<std::string>& worktree, Work work) {
  // The folder lookup fails with an answer already in its final form, so it is passed on as it is;
  // only failures of the work need translating.
  auto folder = repo_dir(cx, id.value, worktree);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto done = work(*folder);
  if (!done) {
    // Work comes in two kinds. An OpError carries its own kind, so failure_of can tell a conflict
    // from a refusal; a plain Error has just a message and becomes a refusal. The choice is made
    // at compile time, so each Work instantiates only the branch that fits its error type.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(done.error())>, OpError>)
      return std::unexpected(failure_of(done.error()));
    else
      return std::unexpected(refusal_of(std::move(done.error().message)));
  }
  return json::Value(std::move(*done));
}

// The same for a change, with its changelog entry after a success.
template <class Work>
Answer changed(api::Context& cx, const Id& id, const std::optional<std::string>& worktree, std::string_view tool,
               const json::Value& args, Work work) {
  // A refused or failed change returns here and leaves no changelog entry.
  auto answer = in_checkout(cx, id, worktree, work);
  if (!answer) return answer;
  // By now git has already made the change. A failed log write becomes the answer, but it does not
  // undo the work, so a failure from here does not mean the repository is as it was.
  if (auto logged = log_change(cx, id.value, tool, args); !logged) return std::unexpected(std::move(logged.error()));
  return answer;
}

// Keeps order and duplicates as they were sent; an empty list gives an empty array, not null.
json::Value text_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// An absent value is logged as null, so its key stays in the changelog entry.
json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// history_text hands back finished JSON text, which is sent with status 200 without being parsed
// into a value. That is why this handler repeats the folder and refusal steps itself: in_checkout
// can answer only with a json::Value.
Result<http::Response, api::Failure> get_history(api::Context& cx, const Id& id, const GitHistoryQuery& q) {
  auto folder = repo_dir(cx, id.value, q.worktree);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto text = history_text(*folder, q);
  if (!text) return std::unexpected(refusal_of(std::move(text.error().message)));
  return http::Response::json_text(200, std::move(*text));
}

// The lambda names its return type because its two returns, an unexpected and a value, would not
// deduce to one type. With a plain Result, in_checkout answers a failure as a refusal.
Answer get_recent_branches(api::Context& cx, const Id& id, const GitViewQuery& q) {
  return in_checkout(cx, id, q.worktree, [&](const fs::path& f) -> Result<json::Value> {
    auto names = recent_branches(f, q.limit);
    if (!names) return std::unexpected(std::move(names.error()));
    return json::Value(json::Object{{"branches", text_list(*names)}});
  });
}

// A blank base counts as missing, since optional_text trims first. It is refused before the
// project is looked up, while a missing head means HEAD.
Answer get_compare(api::Context& cx, const Id& id, const GitViewQuery& q) {
  const auto base = optional_text(q.base);
  if (!base) return std::unexpected(refusal_of("name the ref to compare against: base="));
  return in_checkout(cx, id, q.worktree,
                     [&](const fs::path& f) { return compare(f, *base, q.head.value_or("HEAD")); });
}

// A missing mode previews a mixed reset, which is also git's own default. The mode is parsed out
// here so that the lambda can rely on a valid one.
Answer get_reset_preview(api::Context& cx, const Id& id, const GitViewQuery& q) {
  auto mode = parse_reset_mode(q.mode.value_or("mixed"));
  if (!mode) return std::unexpected(refusal_of(std::move(mode.error().message)));
  return in_checkout(cx, id, q.worktree, [&](const fs::path& f) { return reset_preview(f, q.to.value_or(""), *mode); });
}

// A missing from reaches rebase_plan as empty text; judging it is left to that function.
Answer get_rebase_plan(api::Context& cx, const Id& id, const GitViewQuery& q) {
  return in_checkout(cx, id, q.worktree, [&](const fs::path& f) { return rebase_plan(f, q.from.value_or("")); });
}

Answer get_hunks(api::Context& cx, const Id& id, const GitViewQuery& q) {
  const std::string path = q.path.value_or("");
  const std::string side = q.side.value_or("");
  // The sides "both" and "head" use neither staged nor context. Any other side, an absent one
  // included, falls through to the ordinary listing. Its default of 3 context lines matches the
  // one in post_hunks_apply, so a listing and an apply that both omit context ask for the same
  // number.
  return in_checkout(cx, id, q.worktree, [&](const fs::path& f) {
    if (side == "both") return hunks_both_sides(f, path);
    if (side == "head") return hunks_from_head(f, path);
    return hunk_listing(f, path, q.staged, q.context.value_or(3));
  });
}

// This is a read, yet it is limited to a person like the force push it prepares. require_person
// returns a value when it refuses, so a non-empty result means stop.
Answer get_force_preview(api::Context& cx, const Id& id, const GitViewQuery& q) {
  if (auto no = require_person("Looking at a force push")) return std::unexpected(std::move(*no));
  return in_checkout(cx, id, q.worktree, [&](const fs::path& f) { return force_push_preview(f, q.remote); });
}

// The changelog keeps the commits as the caller wrote them, not the full ids they stand for.
Answer post_cherry_pick(api::Context& cx, const Id& id, const CommitsBody& b) {
  return changed(cx, id, b.worktree, "git_cherry_pick", json::Value(json::Object{{"commits", text_list(b.commits)}}),
                 [&](const fs::path& f) { return cherry_pick(f, b.commits); });
}

Answer post_revert(api::Context& cx, const Id& id, const CommitsBody& b) {
  return changed(cx, id, b.worktree, "git_revert", json::Value(json::Object{{"commits", text_list(b.commits)}}),
                 [&](const fs::path& f) { return revert(f, b.commits); });
}

Answer post_reset(api::Context& cx, const Id& id, const ResetBody& b) {
  // In a body an empty mode stands for mixed. The parsed mode decides what is done, while the
  // changelog records the text as sent, so an omitted mode is logged as an empty string.
  auto mode = parse_reset_mode(b.mode.empty() ? std::string_view("mixed") : std::string_view(b.mode));
  if (!mode) return std::unexpected(refusal_of(std::move(mode.error().message)));
  // Soft and mixed resets skip this check; only hard needs a person here and a confirmation
  // further down.
  if (*mode == ResetMode::hard)
    if (auto no = require_person("A hard reset (it throws away uncommitted work and moves the branch)"))
      return std::unexpected(std::move(*no));
  return changed(cx, id, b.worktree, "git_reset", json::Value(json::Object{{"to", b.to}, {"mode", b.mode}}),
                 [&](const fs::path& f) -> OpResult<json::Value> {
                   // The confirmation is compared with the target commit, which takes the resolved
                   // folder, so it is checked inside the work. A mismatch returns before reset_to
                   // runs, and changed then writes no log entry.
                   if (*mode == ResetMode::hard)
                     if (auto ok = check_hard_confirm(f, b.to, b.confirm); !ok)
                       return std::unexpected(std::move(ok.error()));
                   return reset_to(f, b.to, *mode);
                 });
}

// The action becomes part of the logged tool name: "abort" is logged as git_operation_abort. As
// logging follows success, an action that operation refuses never gets that far.
Answer post_operation(api::Context& cx, const Id& id, const ActionBody& b) {
  return changed(cx, id, b.worktree, "git_operation_" + b.action, json::Value(json::Object{}),
                 [&](const fs::path& f) { return operation(f, b.action); });
}

// The changelog gets the number of plan entries rather than the plan itself, so a plan of 12
// commits is logged as 12.
Answer post_rebase_interactive(api::Context& cx, const Id& id, const RebaseBody& b) {
  if (auto no = require_person("An interactive rebase")) return std::unexpected(std::move(*no));
  return changed(cx, id, b.worktree, "git_rebase_interactive",
                 json::Value(json::Object{{"from", b.from}, {"entries", b.entries.size()}}),
                 [&](const fs::path& f) { return rebase_interactive(f, b.from, b.entries, b.autostash); });
}

Answer post_branch_rename(api::Context& cx, const Id& id, const RenameBody& b) {
  if (auto no = require_person("Renaming a branch")) return std::unexpected(std::move(*no));
  return changed(cx, id, b.worktree, "git_branch_rename", json::Value(json::Object{{"from", b.from}, {"to", b.to}}),
                 [&](const fs::path& f) { return rename_branch(f, b.from, b.to); });
}

// A missing remote goes on to push_branch as absent and is logged as null, so the entry shows that
// the caller named none.
Answer post_push_branch(api::Context& cx, const Id& id, const BranchBody& b) {
  if (auto no = require_person("Pushing a named branch")) return std::unexpected(std::move(*no));
  return changed(cx, id, b.worktree, "git_push_branch",
                 json::Value(json::Object{{"branch", b.branch}, {"remote", text_or_null(b.remote)}}),
                 [&](const fs::path& f) { return push_branch(f, b.branch, b.remote); });
}

Answer post_update_branch(api::Context& cx, const Id& id, const BranchBody& b) {
  if (auto no = require_person("Updating a named branch")) return std::unexpected(std::move(*no));
  return changed(cx, id, b.worktree, "git_update_branch", json::Value(json::Object{{"branch", b.branch}}),
                 [&](const fs::path& f) { return update_branch(f, b.branch); });
}

// The expect value is logged with the remote, which records what the caller believed the remote
// held; confirm is passed to force_push but not logged.
Answer post_push_force(api::Context& cx, const Id& id, const ForceBody& b) {
  if (auto no = require_person("A force push")) return std::unexpected(std::move(*no));
  return changed(cx, id, b.worktree, "git_force_push",
                 json::Value(json::Object{{"remote", text_or_null(b.remote)}, {"expect", b.expect}}),
                 [&](const fs::path& f) { return force_push(f, b.remote, b.expect, b.confirm); });
}

Answer post_hunks_apply(api::Context& cx, const Id& id, const HunkBody& b) {
  // Discard is the one action here that needs a person.
  if (b.action == "discard")
    if (auto no = require_person("Rolling back a change")) return std::unexpected(std::move(*no));
  // A caller may send a single id, a list, or both. The single one goes first: id "a" with ids "b"
  // and "c" gives a, b, c. Repeats are kept, and with neither given apply_hunks receives an empty
  // list.
  std::vector<std::string> ids = b.ids;
  if (!b.id.empty()) ids.insert(ids.begin(), b.id);
  return changed(cx, id, b.worktree, "git_hunk_" + b.action, json::Value(json::Object{{"path", b.path}}),
                 [&](const fs::path& f) { return apply_hunks(f, b.path, b.action, ids, b.context.value_or(3)); });
}

}  // namespace

// The :id segment has to keep the name that api::Param is given in Id, or the handlers lose their
// project. Reads are registered as GET and changes as POST.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/git/history", &get_history);
  routes.get("/api/projects/:id/git/recent-branches", &get_recent_branches);
  routes.get("/api/projects/:id/git/compare", &get_compare);
  routes.get("/api/projects/:id/git/reset/preview", &get_reset_preview);
  routes.get("/api/projects/:id/git/rebase/plan", &get_rebase_plan);
  routes.get("/api/projects/:id/git/hunks", &get_hunks);
  routes.get("/api/projects/:id/git/push-force/preview", &get_force_preview);
  routes.post("/api/projects/:id/git/cherry-pick", &post_cherry_pick);
  routes.post("/api/projects/:id/git/revert", &post_revert);
  routes.post("/api/projects/:id/git/reset", &post_reset);
  routes.post("/api/projects/:id/git/operation", &post_operation);
  routes.post("/api/projects/:id/git/rebase/interactive", &post_rebase_interactive);
  routes.post("/api/projects/:id/git/branch/rename", &post_branch_rename);
  routes.post("/api/projects/:id/git/push-branch", &post_push_branch);
  routes.post("/api/projects/:id/git/update-branch", &post_update_branch);
  routes.post("/api/projects/:id/git/push-force", &post_push_force);
  routes.post("/api/projects/:id/git/hunks/apply", &post_hunks_apply);
}

}  // namespace rez::git_ops

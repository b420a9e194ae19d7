/*
 * Takes the commit a revision names and works out which commit main should move to, then hands the
 * file changes to apply(). Data narrows step by step in run(): two commits give two trees, those
 * give a merged tree, drop_foreign() cleans it, and conflict records plus item copies are added as
 * blobs before the final tree is fixed. Two parts have an order that matters: recover() comes
 * before HEAD is read, and the commit is made before apply() is given its id. What reaches apply()
 * is the difference between ours and the final tree, so records and copies travel with ordinary
 * changes.
 */
#include "sync/integrate/merge.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "store/text/record.hpp"
#include "sync/conflicts/records.hpp"
#include "sync/objects/objects.hpp"
#include "sync/path_rules/path_rules.hpp"
#include "sync/repo/repo_state.hpp"
#include "sync/treemerge/treemerge.hpp"

namespace rez::sync::integrate {
namespace {

namespace fs = std::filesystem;
using merge::Conflict;
using merge::ConflictKind;

// Carries a git error over into an IntegrateError whatever the result's value type is. Call it
// only on a result that failed, since it reads error() without asking.
template <class T>
std::unexpected<IntegrateError> git_failure(const Result<T, git::GitError>& r) {
  return std::unexpected(IntegrateError(r.error()));
}

// "cat-file -e" answers through its exit status alone, so a git run that fails for another reason
// also reads as "not in the tree".
bool in_tree(const git::GitCall& repo, const std::string& tree, const std::string& path) {
  return git::exec_ok(repo, {"cat-file", "-e", tree + ":" + path});
}

}  // namespace

// The blank line after the subject sets the three REZ lines apart as the message's last paragraph,
// where git looks for trailers. A count of 1 gives "(1 conflict)", while 0 gives "(0 conflicts)".
std::string merge_message(const std::string& theirs, std::size_t conflicts, const std::string& device,
                          const std::string& stamp) {
  return "sync: merge " + theirs.substr(0, 10) + " (" + std::to_string(conflicts) + " conflict" +
         (conflicts == 1 ? "" : "s") + ")\n\nREZ-Device: " + device + "\nREZ-Hlc: " + stamp + "\nREZ-Actor: sync\n";
}

// Looks at what the merge would change against ours, so a foreign path that ours already holds
// unchanged is neither touched nor reported. The returned conflicts follow the order of the diff.
Result<std::pair<std::string, std::vector<Conflict>>, git::GitError> drop_foreign(const git::GitCall& repo,
                                                                                  const std::string& ours_tree,
                                                                                  const std::string& merged_tree) {
  auto changes = objects::diff_trees(repo, ours_tree, merged_tree);
  if (!changes) return std::unexpected(changes.error());
  std::vector<std::string> foreign;
  // A deletion brings nothing in and has no new mode to judge, so it passes.
  for (const auto& c : *changes)
    if (c.status != 'D' && (!path_allowed(c.path) || !objects::is_regular_mode(c.new_mode))) foreign.push_back(c.path);
  std::vector<Conflict> conflicts;
  // The usual case returns the merged tree as it is and spares listing all of ours.
  if (foreign.empty()) return std::pair{merged_tree, conflicts};
  auto ours = objects::list_tree(repo, ours_tree);
  if (!ours) return std::unexpected(ours.error());
  std::vector<objects::IndexUpdate> updates;
  for (const auto& path : foreign) {
    Conflict c;
    c.kind = ConflictKind::Parse;
    c.path = path;
    c.kept = merge::Side::Ours;
    conflicts.push_back(std::move(c));
    const auto it = ours->find(path);
    // If theirs turned our plain file into a link, our mode and blob are put back. If ours had no
    // regular file there, the path is removed from the merged tree.
    if (it != ours->end() && objects::is_regular_mode(it->second.mode)) {
      updates.push_back(objects::IndexUpdate::set(it->second.mode, it->second.id, path));
    } else {
      updates.push_back(objects::IndexUpdate::remove(path));
    }
  }
  auto tree = treemerge::edit_tree(repo, merged_tree, updates);
  if (!tree) return std::unexpected(tree.error());
  return std::pair{std::move(*tree), std::move(conflicts)};
}

// The new id is derived from the discarded text, so the same text gives the same path and bytes on
// each machine. Gives nothing when the text is no record, its id is missing or not a string, or
// the conflicting path has no folder.
std::optional<std::pair<std::string, std::string>> copy_under_new_id(std::string_view discarded, const Conflict& c) {
  auto rec = store::record::parse(discarded);
  if (!rec) return std::nullopt;
  const auto* id = rec->fields.find("id");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string& old_id = id->as_string();
  // Cuts at the last underscore: "task_001" keeps "task", while "plain" has none and becomes
  // "item".
  const auto under = old_id.rfind('_');
  const std::string prefix = under == std::string::npos ? "item" : old_id.substr(0, under);
  const std::string new_id = prefix + "_" + conflict::digest_chars(discarded);
  rec->fields.set("id", new_id);
  const auto slash = c.path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string name = c.path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // The copy keeps the original's extension; "tasks/x" has none and falls back to "md".
  const std::string ext = dot == std::string::npos ? "md" : name.substr(dot + 1);
  std::string path = c.path.substr(0, slash) + "/" + new_id + "." + ext;
  std::string bytes = store::record::render(*rec, store::record::key_order_for_path(path));
  return std::pair{std::move(path), std::move(bytes)};
}

// Refusals and a clean "up to date" come back before anything is merged. Local work in the way is
// a successful result with its own kind, not an error.
Result<IntegrateOutcome, IntegrateError> run(const IntegrateContext& ctx, const std::string& rev) {
  const auto& repo = ctx.repo;
  // Asked before recover(), which may itself write files and move main, and must not do so in the
  // middle of a git operation.
  if (auto state = repo_state::probe(repo.dir)) return std::unexpected(IntegrateError::failure(half_done_text(state->name())));
  // Settling an old apply can move main, so ours may only be read after this.
  if (auto r = recover(repo, ctx.hooks); !r) return std::unexpected(r.error());

  auto head = git::exec(repo, {"symbolic-ref", "-q", "HEAD"});
  if (!head) return git_failure(head);
  const std::string branch = git::first_line(*head);
  // With -q, a detached HEAD prints nothing, so an empty line is the sign of it.
  if (branch.empty()) return std::unexpected(IntegrateError::failure(detached_text()));
  if (branch != "refs/heads/main") {
    std::string_view name = branch;
    // 11 is the length of "refs/heads/", so "refs/heads/dev" is shown as "dev".
    if (name.starts_with("refs/heads/")) name.remove_prefix(11);
    return std::unexpected(IntegrateError::failure(other_branch_text(name)));
  }

  auto ours = objects::commit_id(repo, "HEAD");
  if (!ours) return git_failure(ours);
  auto theirs = objects::commit_id(repo, rev);
  if (!theirs) return git_failure(theirs);
  auto contained = objects::is_ancestor(repo, *theirs, *ours);
  if (!contained) return git_failure(contained);
  if (*contained) return IntegrateOutcome{};

  auto ours_tree = objects::tree_id(repo, *ours);
  if (!ours_tree) return git_failure(ours_tree);
  auto theirs_tree = objects::tree_id(repo, *theirs);
  if (!theirs_tree) return git_failure(theirs_tree);
  const auto ours_time = objects::commit_time(repo, *ours);
  const auto theirs_time = objects::commit_time(repo, *theirs);
  // Taken from the two commits and not from the project clock, so machines merging the same pair
  // with the sides swapped get the same value. The 0 in the list keeps a negative time from
  // wrapping in the unsigned cast; a missing time counts as 0 too.
  const std::int64_t secs = std::max<std::int64_t>({ours_time.value_or(0), theirs_time.value_or(0), 0});
  const std::uint64_t conflict_ms = static_cast<std::uint64_t>(secs) * 1000;

  auto forward = objects::is_ancestor(repo, *ours, *theirs);
  if (!forward) return git_failure(forward);
  std::string merged_tree;
  std::vector<Conflict> conflicts;
  if (*forward) {
    merged_tree = *theirs_tree;
  } else {
    merge::MergeOptions options;
    options.ours_time = ours_time;
    options.theirs_time = theirs_time;
    options.device = ctx.identity.device;
    auto base = treemerge::merge_base_tree(repo, *ours, *theirs, options);
    if (!base) return git_failure(base);
    auto merged = treemerge::merge_trees(repo, *base, *ours_tree, *theirs_tree, options);
    if (!merged) return git_failure(merged);
    merged_tree = std::move(merged->tree);
    conflicts = std::move(merged->conflicts);
  }
  auto cleaned = drop_foreign(repo, *ours_tree, merged_tree);
  if (!cleaned) return git_failure(cleaned);
  const std::string checked_tree = cleaned->first;
  for (auto& c : cleaned->second) conflicts.push_back(std::move(c));

  // A record file for each conflict the merged tree does not hold yet.
  std::vector<ConflictSummary> summaries;
  std::vector<objects::IndexUpdate> added;
  std::set<std::string> handled;
  for (const auto& c : conflicts) {
    auto built = conflict::build_record(c, conflict_ms);
    // Two conflicts that build the same record path yield one record and one summary.
    if (!handled.insert(built.path).second) continue;
    // An earlier merge already recorded this conflict, so it is neither reported nor counted
    // again.
    if (in_tree(repo, checked_tree, built.path)) continue;
    auto blob = objects::write_blob(repo, built.content);
    if (!blob) return git_failure(blob);
    added.push_back(objects::IndexUpdate::set("100644", *blob, built.path));
    ConflictSummary s{built.id, built.path, c.path, {}, c.field, c.kind};
    if (auto rec = conflict::parse_record(built.path, built.content)) s.description = conflict::describe(*rec);
    summaries.push_back(std::move(s));
    // The record alone would leave the losing item out of its folder, so its text is also added as
    // an item of its own, unless that copy is already in the tree.
    if (c.kind == ConflictKind::IdCollision && c.discarded) {
      if (auto copy = copy_under_new_id(*c.discarded, c); copy && !in_tree(repo, checked_tree, copy->first)) {
        auto item = objects::write_blob(repo, copy->second);
        if (!item) return git_failure(item);
        added.push_back(objects::IndexUpdate::set("100644", *item, copy->first));
      }
    }
  }
  std::string final_tree = checked_tree;
  if (!added.empty()) {
    auto tree = treemerge::edit_tree(repo, checked_tree, added);
    if (!tree) return git_failure(tree);
    final_tree = std::move(*tree);
  }

  std::string new_head;
  // A fast-forward counts only if the final tree is exactly theirs. If a foreign path was dropped
  // or a record added, their commit no longer describes the result and a merge commit is needed.
  const bool committed = !(*forward && final_tree == *theirs_tree);
  if (!committed) {
    new_head = *theirs;
  } else {
    // The identity is set on a copy, leaving the caller's GitCall as it was.
    git::GitCall named = repo;
    named.set_identity(author_name(ctx.identity.person, ctx.identity.device), author_email(ctx.identity.device));
    const auto message = merge_message(*theirs, summaries.size(), ctx.identity.device, ctx.clock());
    // commit-tree only creates the commit object, with ours as first parent and the message read
    // from standard input; main does not move until apply().
    auto commit = git::exec_checked(named, {"commit-tree", final_tree, "-p", *ours, "-p", *theirs, "-F", "-"}, message);
    if (!commit) return git_failure(commit);
    new_head = git::first_line(*commit);
  }

  auto changes = objects::diff_trees(repo, *ours_tree, final_tree);
  if (!changes) return git_failure(changes);
  auto applied = apply(repo, ctx.hooks, *ours, new_head, *changes);
  if (!applied) return std::unexpected(applied.error());

  IntegrateOutcome out;
  // Main has not moved here, so a commit made above stays unreferenced and out.commit stays empty;
  // the next run works everything out again.
  if (applied->kind == ApplyResult::Kind::LocalChanges) {
    out.kind = IntegrateOutcome::Kind::LocalChanges;
    out.paths = std::move(applied->paths);
    return out;
  }
  out.kind = committed ? IntegrateOutcome::Kind::Merged : IntegrateOutcome::Kind::FastForwarded;
  out.commit = new_head;
  out.paths = std::move(applied->paths);
  if (committed) out.conflicts = std::move(summaries);
  return out;
}

}  // namespace rez::sync::integrate

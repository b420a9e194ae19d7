#include "repo/git_ops/rewrite.hpp"

#include <algorithm>
#include <set>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/status.hpp"

namespace rez::git_ops {

namespace fs = std::filesystem;

namespace {

// A detached HEAD makes git print an empty line here, so "not on a branch" and "git failed" both
// come back as none.
std::optional<std::string> current_branch_or_none(const fs::path& folder) {
  auto out = git::output(folder, {"branch", "--show-current"});
  if (!out || !out->ok) return std::nullopt;
  std::string b = trimmed(out->text);
  if (b.empty()) return std::nullopt;
  return b;
}

// HEAD's id, or the sentence of a repository without commits.
OpResult<std::string> head_or_refuse(const fs::path& folder) {
  auto head = head_commit(folder);
  // Two layers: the outer error means HEAD could not be read, while an empty inner value means it
  // was read and there is no commit.
  if (!head) return refused(std::move(head.error().message));
  if (!*head) return refused("this repository has no commits yet");
  return std::move(**head);
}

// Matches git's English wording in lower case, so the capital in "Please commit or stash" makes no
// difference.
bool speaks_of_local_changes(std::string_view words) {
  const std::string l = text::ascii_lower(words);
  return l.find("would be overwritten") != std::string::npos || l.find("please commit or stash") != std::string::npos;
}

// A revert or cherry-pick as it ended: done, refused, or stopped for the
// person to finish (a conflict, or local changes in the way).
OpResult<void> sequencer_outcome(const fs::path& folder, const RunOutcome& o, std::string_view verb) {
  if (o.ok) return {};
  const std::string words = trimmed(o.text);
  // A clean state after a failure means git left nothing to continue or abort, so it is a plain
  // refusal. Local changes in the way also leave the state clean, but count as a conflict because
  // the person can clear them and try again.
  if (git::operation_in_progress(folder) == "clean" && !speaks_of_local_changes(words)) return refused(words);
  return conflict("The " + std::string(verb) + " stopped: " + words);
}

// Shared body of revert and cherry_pick. The commits are resolved and the repository is checked
// for a running operation before git is started, so a bad id or a busy repository changes nothing.
OpResult<json::Value> sequence(const fs::path& folder, const std::vector<std::string>& commits, bool revert,
                               std::string_view count_key) {
  auto ids = commit_list(folder, commits);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (auto busy = require_no_operation(folder); !busy) return std::unexpected(std::move(busy.error()));
  std::vector<std::string> args{revert ? "revert" : "cherry-pick"};
  if (revert) args.push_back("--no-edit");
  // Git refuses to revert or cherry-pick a merge without knowing which parent is the mainline; "-m
  // 1" picks the first. The option belongs to the whole command, so one merge among the ids adds
  // it for the entire run.
  if (std::any_of(ids->begin(), ids->end(), [&](const std::string& id) { return is_merge_commit(folder, id); })) {
    args.push_back("-m");
    args.push_back("1");
  }
  args.insert(args.end(), ids->begin(), ids->end());
  // The command `true` exits successfully without touching the file, so if git opens an editor,
  // the prepared message is accepted as it stands and nothing waits for input.
  auto run = run_guarded(folder, with_identity(folder, std::move(args)), kLocalLimit, {{"GIT_EDITOR", "true"}});
  if (!run) return std::unexpected(run_failure(run.error()));
  if (auto stopped = sequencer_outcome(folder, *run, revert ? "revert" : "cherry-pick"); !stopped)
    return std::unexpected(std::move(stopped.error()));
  // The count is the number of commits asked for; it is reached only when the whole sequence ran
  // through.
  return json::Value(json::Object{{"ok", true}, {std::string(count_key), ids->size()}});
}

}  // namespace

// Reads what a reset would do without doing it. The range target..HEAD holds the commits reachable
// from HEAD but not from the target, which are the ones the branch would leave behind.
OpResult<json::Value> reset_preview(const fs::path& folder, const std::string& to, ResetMode mode) {
  auto target = resolve_commit(folder, to);
  if (!target) return refused(std::move(target.error().message));
  auto from = head_or_refuse(folder);
  if (!from) return std::unexpected(std::move(from.error()));
  const auto branch = current_branch_or_none(folder);
  const std::string range = *target + ".." + *from;
  // The list stops at 30 commits while `leaving` counts the full range: with 45 commits leaving,
  // the caller gets 30 entries and the number 45.
  auto log = git::output(folder, {"log", "-30", pretty_arg(), range});
  if (!log) return refused(std::move(log.error().message));
  const json::Array commits = log->ok ? commit_entries(log->text, EntryKeys::reset) : json::Array{};
  const std::uint64_t leaving = count_commits(folder, range);
  std::uint64_t only_here = leaving;
  // Counts the leaving commits that no other branch, remote-tracking branch or tag reaches. The
  // current branch has to be excluded, since it reaches all of them and the count would be 0.
  // --exclude affects only the next ref option, so it must stand directly before --branches. On a
  // detached HEAD, or when the count fails, the number stays at `leaving`, the higher figure.
  if (branch) {
    auto out = git::output(folder, {"rev-list", "--count", range, "--not", "--exclude=" + *branch, "--branches",
                                    "--remotes", "--tags"});
    std::string_view t = out && out->ok ? text::trim(out->text) : std::string_view();
    // std::stoull throws on text that does not start with a number, so only a non-empty run of
    // digits gets through.
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      only_here = std::stoull(std::string(t));
  }
  auto st = git::status(folder);
  if (!st) return refused(std::move(st.error().message));
  // A set, because a file that is staged and then edited again is in two of the lists but should
  // count once. It also gives the paths a fixed, sorted order.
  std::set<std::string> dirty;
  for (const auto* list : {&st->staged, &st->unstaged, &st->conflicted})
    for (const auto& e : *list) dirty.insert(e.path);
  json::Array files;
  for (const auto& p : dirty) {
    // At most 20 paths are listed; dirtyCount below still gives the full number.
    if (files.size() == 20) break;
    files.push_back(json::Value(p));
  }
  json::Object o;
  o.push_back("mode", reset_mode_name(mode));
  o.push_back("branch", branch ? json::Value(*branch) : json::Value());
  o.push_back("from", *from);
  o.push_back("to", *target);
  o.push_back("toShort", target->substr(0, 7));
  o.push_back("leaving", leaving);
  o.push_back("commits", commits);
  o.push_back("onlyHere", only_here);
  o.push_back("dirtyCount", dirty.size());
  o.push_back("dirtyFiles", std::move(files));
  // Only a hard reset discards changes to tracked files, so the other modes report false even with
  // dirty files.
  o.push_back("losesWork", mode == ResetMode::hard && (!dirty.empty() || only_here > 0));
  // True when HEAD has no commit that the target lacks, which includes a reset to the commit HEAD
  // is already at.
  o.push_back("movesForward", leaving == 0);
  return json::Value(std::move(o));
}

// Accepts a prefix of the target's id, from 7 characters up to the full length. For a target
// starting a1b2c3d4, "a1b2c3d" passes, "a1b2c3" is too short, and a missing value counts as empty
// and is refused. The comparison is case-sensitive.
OpResult<void> check_hard_confirm(const fs::path& folder, const std::string& to,
                                  const std::optional<std::string>& confirm) {
  auto target = resolve_commit(folder, to);
  if (!target) return refused(std::move(target.error().message));
  const std::string typed = confirm ? trimmed(*confirm) : std::string();
  if (typed.size() < 7 || typed.size() > target->size() || target->compare(0, typed.size(), typed) != 0)
    return refused("Confirm the hard reset with the commit it goes to: " + target->substr(0, 7));
  return {};
}

OpResult<json::Value> reset_to(const fs::path& folder, const std::string& to, ResetMode mode) {
  if (auto busy = require_no_operation(folder); !busy) return std::unexpected(std::move(busy.error()));
  auto target = resolve_commit(folder, to);
  if (!target) return refused(std::move(target.error().message));
  // Read before the reset moves HEAD, so that `from` in the answer names the commit to go back to.
  // It is empty when there was no commit.
  auto head = head_commit(folder);
  if (!head) return refused(std::move(head.error().message));
  auto run = run_guarded(folder, {"reset", "--" + std::string(reset_mode_name(mode)), *target}, kLocalLimit);
  if (!run) return std::unexpected(run_failure(run.error()));
  if (!run->ok) return refused(trimmed(run->text));
  return json::Value(json::Object{{"ok", true}, {"from", head->value_or("")}, {"to", *target}});
}

OpResult<json::Value> revert(const fs::path& folder, const std::vector<std::string>& commits) {
  return sequence(folder, commits, true, "reverted");
}

OpResult<json::Value> cherry_pick(const fs::path& folder, const std::vector<std::string>& commits) {
  return sequence(folder, commits, false, "applied");
}

// Moves a stopped operation on. The state found in the repository picks the git command, so the
// caller names only the action.
OpResult<json::Value> operation(const fs::path& folder, const std::string& action) {
  if (action != "continue" && action != "abort" && action != "skip")
    return refused("an operation is continue, abort or skip, not '" + action + "'");
  const std::string state = git::operation_in_progress(folder);
  std::vector<std::string> args;
  if (state == "clean") return refused("Nothing is in progress.");
  if (state == "merging") {
    if (action == "skip") return refused("A merge cannot be skipped: continue it or abort it.");
    // A merge is continued by committing it; --no-edit takes the message git has already prepared.
    args = action == "continue" ? std::vector<std::string>{"commit", "--no-edit"}
                                : std::vector<std::string>{"merge", "--abort"};
  } else if (state == "rebasing" || state == "reverting" || state == "cherry-picking") {
    const std::string verb = state == "rebasing" ? "rebase" : state == "reverting" ? "revert" : "cherry-pick";
    args = {verb, "--" + action};
  } else {
    return refused("do not know how to " + action + " a " + state);
  }
  auto run = run_guarded(folder, with_identity(folder, std::move(args)), kLocalLimit, {{"GIT_EDITOR", "true"}});
  if (!run) return std::unexpected(run_failure(run.error()));
  const std::string now = git::operation_in_progress(folder);
  // Success does not have to mean finished: a continued rebase can stop again at a later edit
  // step, and `state` then still names it. The rebase folder is cleared only once the state is
  // clean, because the remaining steps may still read their message files.
  if (run->ok) {
    if (now == "clean") clear_rebase_folder(folder);
    return json::Value(json::Object{{"ok", true}, {"state", now}});
  }
  // A failed continue or skip that leaves the operation open is a conflict to resolve. A failed
  // abort is reported as a refusal.
  if (now != "clean" && action != "abort") return conflict(trimmed(run->text));
  return refused(trimmed(run->text));
}

namespace {

struct Range {
  std::string head, from;
  // The parent of `from`, or none when `from` is a root commit.
  std::optional<std::string> base;
  std::string text;  // <base>..<head>, or HEAD's id alone for a root
};

// Builds a range that includes `from` itself, by starting at its first parent. For A-B-C-D with
// HEAD at D, from B gives A..D, which is B, C and D. From the root A there is no parent, so the
// text is D alone, which git reads as everything reachable from D.
OpResult<Range> range_from(const fs::path& folder, const std::string& from) {
  auto from_id = resolve_commit(folder, from);
  if (!from_id) return refused(std::move(from_id.error().message));
  auto head = head_or_refuse(folder);
  if (!head) return std::unexpected(std::move(head.error()));
  Range r{*head, *from_id, std::nullopt, *head};
  auto parent = git::output(folder, {"rev-parse", "--verify", "-q", *from_id + "^"});
  if (parent && parent->ok && !trimmed(parent->text).empty()) {
    r.base = trimmed(parent->text);
    r.text = *r.base + ".." + r.head;
  }
  return r;
}

// A commit counts as its own ancestor, so a range that starts at HEAD passes. A git failure reads
// as "no".
bool is_ancestor(const fs::path& folder, const std::string& a, const std::string& b) {
  auto out = git::output(folder, {"merge-base", "--is-ancestor", a, b});
  return out && out->ok;
}

// `ok` tells an empty list from a failed command; both return no ids.
std::vector<std::string> listed_ids(const fs::path& folder, const std::vector<std::string>& args, bool* ok) {
  auto out = git::output(folder, args);
  std::vector<std::string> ids;
  *ok = out && out->ok;
  if (!*ok) return ids;
  for (std::string_view l : lines_of(out->text))
    if (!text::trim(l).empty()) ids.emplace_back(text::trim(l));
  return ids;
}

// Each commit's whole message by id, one log over the range.
std::vector<std::pair<std::string, std::string>> messages_of(const fs::path& folder, const std::string& range) {
  std::vector<std::pair<std::string, std::string>> out;
  // A message can hold newlines, so the fields are split at the unit separator (0x1f) and the
  // commits at the record separator (0x1e) instead of by line.
  auto log = git::output(folder, {"log", "--reverse", "-" + std::to_string(kPlanMost), "--format=%H%x1f%B%x1e", range});
  if (!log || !log->ok) return out;
  std::string_view rest = log->text;
  while (!rest.empty()) {
    const auto end = rest.find('\x1e');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Git puts a newline between records, which would otherwise end up at the front of the next
    // hash.
    rec = text::trim_start(rec);
    const auto sep = rec.find('\x1f');
    if (sep == std::string_view::npos) continue;
    out.emplace_back(std::string(rec.substr(0, sep)), trimmed(rec.substr(sep + 1)));
  }
  return out;
}

}  // namespace

// Describes the commits a rebase from `from` would replay. An obstacle does not fail the call: the
// first one found goes into `problem` and the rows are still returned, so the caller can show
// both.
OpResult<json::Value> rebase_plan(const fs::path& folder, const std::string& from) {
  auto r = range_from(folder, from);
  if (!r) return std::unexpected(std::move(r.error()));
  const auto branch = current_branch_or_none(folder);
  std::optional<std::string> problem;
  const bool ancestor = is_ancestor(folder, r->from, r->head);
  if (!ancestor) problem = "That commit is not part of the current branch's history.";
  if (!problem) {
    const std::uint64_t merges = [&] {
      auto out = git::output(folder, {"rev-list", "--count", "--merges", r->text});
      if (!out || !out->ok) return std::uint64_t{0};
      const std::string t = trimmed(out->text);
      if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::uint64_t{0};
      return static_cast<std::uint64_t>(std::stoull(t));
    }();
    // A count that could not be read is taken as 0 here; rebase_interactive refuses in that case.
    if (merges > 0)
      problem = "The range holds " + std::to_string(merges) + (merges == 1 ? " merge commit" : " merge commits") +
                ": an interactive rebase would flatten them. Rebase a range without merges.";
  }
  const std::uint64_t size = count_commits(folder, r->text);
  if (!problem && size > kPlanMost)
    problem = std::to_string(size) + " commits are too many for one plan (the most is " + std::to_string(kPlanMost) + ").";
  if (!problem) {
    const std::string state = git::operation_in_progress(folder);
    if (state != "clean") problem = "A " + operation_noun(state) + " is in progress: finish it first.";
  }
  auto log = git::output(folder, {"log", "--reverse", "-" + std::to_string(kPlanMost), pretty_arg(), r->text});
  if (!log) return refused(std::move(log.error().message));
  // A commit is pushed when a remote-tracking branch reaches it, worked out as the range minus the
  // ids found with "--not --remotes". For B, C, D with the remote at C, only D is local, so B and
  // C are pushed. If the local list fails, the whole range counts as pushed, the cautious answer.
  bool all_ok = false, local_ok = false;
  const auto all = listed_ids(folder, {"rev-list", r->text}, &all_ok);
  const auto local = listed_ids(folder, {"rev-list", r->text, "--not", "--remotes"}, &local_ok);
  std::set<std::string> pushed;
  if (all_ok) {
    const std::set<std::string> only_here(local.begin(), local.end());
    for (const auto& id : all)
      if (!local_ok || !only_here.contains(id)) pushed.insert(id);
  }
  const auto messages = messages_of(folder, r->text);
  json::Array rows;
  bool any_pushed = false;
  if (log->ok) {
    for (std::string_view line : lines_of(log->text)) {
      auto c = git::parse_log_record(line);
      if (!c) continue;
      // The subject stands in when messages_of has no entry for this commit.
      std::string message = c->subject;
      for (const auto& [id, m] : messages)
        if (id == c->hash) message = m;
      const bool is_pushed = pushed.contains(c->hash);
      any_pushed = any_pushed || is_pushed;
      rows.push_back(json::Value(json::Object{{"hash", c->hash},
                                              {"short", c->short_hash},
                                              {"subject", c->subject},
                                              {"message", message},
                                              {"author", c->author},
                                              {"whenRel", c->when_rel},
                                              {"pushed", is_pushed}}));
    }
  }
  json::Object o;
  o.push_back("branch", branch ? json::Value(*branch) : json::Value());
  o.push_back("head", r->head);
  o.push_back("from", r->from);
  o.push_back("base", r->base ? json::Value(*r->base) : json::Value());
  o.push_back("root", !r->base.has_value());
  o.push_back("commits", std::move(rows));
  o.push_back("problem", problem ? json::Value(*problem) : json::Value());
  o.push_back("anyPushed", any_pushed);
  return json::Value(std::move(o));
}

Result<std::string> write_todo(const fs::path& dir, const std::vector<PlanEntryBody>& entries,
                               const std::vector<std::string>& ids) {
  std::string todo;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    if (entries[n].action != "reword") {
      todo += entries[n].action + " " + ids[n] + "\n";
      continue;
    }
    const fs::path file = dir / ("message-" + std::to_string(n) + ".txt");
    std::string message = trimmed(entries[n].message.value_or(""));
    // Git rejects a commit message that contains a NUL byte.
    std::erase(message, '\0');
    if (auto w = paths::write_atomic(file, message + "\n"); !w) return std::unexpected(std::move(w.error()));
    auto quoted = script_quote(file);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    todo += "pick " + ids[n] + "\nexec git commit --amend -q -F " + *quoted + "\n";
  }
  return todo;
}

// Checks the whole plan before anything is written or run, and repeats the checks on history
// because the repository may have changed since rebase_plan read it.
OpResult<json::Value> rebase_interactive(const fs::path& folder, const std::string& from,
                                         const std::vector<PlanEntryBody>& entries, bool autostash) {
  static constexpr std::string_view kActions[] = {"pick", "reword", "edit", "squash", "fixup", "drop"};
  if (entries.empty()) return refused("The plan is empty.");
  for (const auto& e : entries) {
    if (std::find(std::begin(kActions), std::end(kActions), e.action) == std::end(kActions))
      return refused("'" + e.action + "' is not an action (pick, reword, edit, squash, fixup, drop).");
    if (e.action == "reword" && trimmed(e.message.value_or("")).empty())
      return refused("A reworded commit needs its new message.");
  }
  // Leading drops are passed over, since they leave nothing behind to fold into: drop, squash,
  // pick is refused, while drop, pick, squash is accepted.
  const auto kept = std::find_if(entries.begin(), entries.end(), [](const PlanEntryBody& e) { return e.action != "drop"; });
  if (kept == entries.end()) return refused("Every commit is dropped: that would empty the branch. Use a reset instead.");
  if (kept->action == "squash" || kept->action == "fixup")
    return refused("The first commit that stays cannot be a squash or a fixup: there is nothing before it to fold into.");
  // Has to come before clear_rebase_folder below: a stopped rebase still needs the message files
  // in that folder.
  if (auto busy = require_no_operation(folder); !busy) return std::unexpected(std::move(busy.error()));
  auto r = range_from(folder, from);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_ancestor(folder, r->from, r->head)) return refused("That commit is not part of the current branch's history.");
  auto merges = git::output(folder, {"rev-list", "--count", "--merges", r->text});
  // Only a readable count of exactly 0 passes, so a failed count is refused too.
  if (!merges || !merges->ok || trimmed(merges->text) != "0")
    return refused("The range holds a merge commit: an interactive rebase would flatten it.");
  bool listed = false;
  const auto range_ids = listed_ids(folder, {"rev-list", r->text}, &listed);
  if (!listed) return refused("The plan does not name exactly the commits from the starting point to HEAD: reload it.");
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    auto hash = git::parse_commit_hash(e.hash);
    if (!hash) return refused(std::move(hash.error().message));
    auto id = resolve_commit(folder, *hash);
    if (!id) return refused(std::move(id.error().message));
    if (std::find(ids.begin(), ids.end(), *id) != ids.end()) return refused("A commit is in the plan twice.");
    ids.push_back(std::move(*id));
  }
  if (std::set<std::string>(ids.begin(), ids.end()) != std::set<std::string>(range_ids.begin(), range_ids.end()))
    return refused("The plan does not name exactly the commits from the starting point to HEAD: reload it.");
  const fs::path dir = rebase_dir(folder);
  // The quoted todo path first: a path the script cannot carry changes nothing.
  auto todo_quoted = script_quote(dir / "todo");
  if (!todo_quoted) return refused(std::move(todo_quoted.error().message));
  // Removes files left by an earlier plan before the new ones are written.
  clear_rebase_folder(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return refused("could not make " + dir.string() + ": " + ec.message());
  auto todo = write_todo(dir, entries, ids);
  if (!todo) return refused(std::move(todo.error().message));
  if (auto w = paths::write_atomic(dir / "todo", *todo); !w) return refused(std::move(w.error().message));
  std::vector<std::string> args{"rebase", "-i"};
  if (autostash) args.push_back("--autostash");
  // A root commit has no parent to rebase onto, so --root replays the history from its first
  // commit.
  args.push_back(r->base ? *r->base : "--root");
  auto run = run_guarded(folder, with_identity(folder, std::move(args)), kLocalLimit,
                         {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "cp " + *todo_quoted}});
  if (!run) return std::unexpected(run_failure(run.error()));
  const std::string state = git::operation_in_progress(folder);
  // A stopped rebase keeps the folder, since exec lines still to come read their messages from it.
  if (state == "clean") clear_rebase_folder(folder);
  // Git also exits successfully when it halts at an edit step, so `stopped` is taken from the
  // repository state, not from the exit code.
  if (run->ok) return json::Value(json::Object{{"ok", true}, {"state", state}, {"stopped", state != "clean"}});
  const std::string words = trimmed(run->text);
  // With a clean state the failure is a refusal, unless local changes were in the way, which is
  // reported as a conflict as in sequencer_outcome.
  if (state == "clean" && !git::would_overwrite_local_changes(words)) return refused(words);
  return conflict("The rebase stopped: " + words);
}

}  // namespace rez::git_ops

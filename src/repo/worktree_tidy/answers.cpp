// The answers: the states, the two-step clean-up, one worktree by path
// (delete, stat, size) and the held test.
#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "repo/worktree_tidy/tidy.hpp"

namespace rez::worktree_tidy {

namespace {

// One process-wide lock: a confirmed clean-up and a delete by path never
// interleave.
std::mutex& removal_lock() {
  // Built on first use, which C++ makes thread-safe. prune_confirmed and delete_worktree hold it
  // from before their first reading to the end. A std::mutex is not recursive, so neither may call
  // the other while holding it.
  static std::mutex m;
  return m;
}

// The changelog hook is optional, and without one nothing is recorded. Callers come here after the
// folder is gone, so the entry tells what happened and not what was planned.
void write_changelog(const fs::path& root, std::string_view project, const json::Value& args) {
  const Sources& s = sources();
  if (s.changelog) s.changelog(root, project, "worktree_removed", args);
}

// An absent text becomes a JSON null, so the key stays in the object.
json::Value opt_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// Keeps the order of the vector; an empty one gives an empty array, not null.
template <class T>
json::Value list_of(const std::vector<T>& v) {
  json::Array a;
  for (const auto& e : v) a.push_back(json::to_value(e));
  return json::Value(std::move(a));
}

// `git branch <flag> <branch>`: deleted, or the note of why it stayed.
std::pair<bool, std::optional<std::string>> delete_branch(const fs::path& repo, const std::string& branch,
                                                          std::string_view flag) {
  // Git that could not be run and git that ran and refused both end as a note, not an error,
  // because the worktree is already removed by then and the caller must still report that. With -d
  // git refuses a branch it does not see as merged; -D skips that test.
  auto r = git::run(repo, {"branch", std::string(flag), branch}, git::kActionLimit);
  if (!r) return {false, "the branch " + branch + " stayed: " + first_line(r.error().message)};
  if (!r->success) {
    // Git explains a refusal on stderr; stdout is the fallback when that is blank.
    std::string_view e = text::trim(r->stderr_bytes);
    if (e.empty()) e = text::trim(r->stdout_bytes);
    return {false, "the branch " + branch + " stayed: " + first_line(e)};
  }
  return {true, std::nullopt};
}

// 400 is for a request that can never work on that path, 404 for a path that is no worktree, and
// 409 for the rest, where the state of the worktree stands in the way. A new kind gets 409 unless
// it is added here.
std::uint16_t status_of_kind(std::string_view kind) {
  if (kind == "bad-path" || kind == "main-checkout" || kind == "project-folder") return 400;
  if (kind == "not-a-worktree") return 404;
  return 409;
}

// Used both for an asked path that the first reading does not have and for one that disappears
// before its turn comes.
const std::string kNotListed = "it is no longer a worktree of this repository";

}  // namespace

// ---------------------------------------------------------------- records

const json::Record<StateRow>& StateRow::json_record() {
  using R = StateRow;
  // The record is built once, on the first call. Renaming a key here changes the JSON that callers
  // receive, whatever the C++ field is called.
  static const auto r = json::record<R>(
      "WorktreeRow", json::field("path", &R::path), json::field("branch", &R::branch).skip_if_empty(),
      json::field("isMain", &R::is_main), json::field("state", &R::state), json::field("word", &R::word),
      json::field("ahead", &R::ahead), json::field("dirty", &R::dirty),
      json::field("lastCommit", &R::last_commit).skip_if_empty(), json::field("live", &R::live).skip_if_empty(),
      json::field("removable", &R::removable), json::field("why", &R::why),
      json::field("origin", &R::origin).skip_if_empty());
  return r;
}

const json::Record<PlanEntry>& PlanEntry::json_record() {
  using R = PlanEntry;
  static const auto r =
      json::record<R>("TidyRow", json::field("path", &R::path), json::field("branch", &R::branch).skip_if_empty(),
                      json::field("state", &R::state), json::field("why", &R::why));
  return r;
}

const json::Record<Removed>& Removed::json_record() {
  using R = Removed;
  // branchDeleted is written even when false, and note then carries the reason if git kept the
  // branch.
  static const auto r = json::record<R>(
      "TidyRemoved", json::field("path", &R::path), json::field("branch", &R::branch).skip_if_empty(),
      json::field("branchDeleted", &R::branch_deleted), json::field("note", &R::note).skip_if_empty());
  return r;
}

const json::Record<FailedEntry>& FailedEntry::json_record() {
  using R = FailedEntry;
  static const auto r = json::record<R>("TidyFailed", json::field("path", &R::path), json::field("why", &R::why));
  return r;
}

const json::Record<Refusal>& Refusal::json_record() {
  using R = Refusal;
  // The status field is not part of the record: it is set by refusal() but does not appear in the
  // JSON body.
  static const auto r = json::record<R>(
      "WorktreeRefusal", json::field("refused", &R::refused), json::field("error", &R::error),
      json::field("forceHelps", &R::force_helps), json::field("path", &R::path),
      json::field("branch", &R::branch).skip_if_empty(), json::field("stat", &R::stat).skip_if_empty(),
      json::field("summary", &R::summary).skip_if_empty());
  return r;
}

// Derives everything that depends on the kind in one place. For example "dirty" gives force_helps
// true and status 409, "live" gives false and 409, and "bad-path" gives false and 400.
Refusal refusal(std::string_view kind, std::string sentence, std::string_view path) {
  Refusal r;
  r.refused = std::string(kind);
  r.error = std::move(sentence);
  // These are the kinds delete_check raises only when force is off. A new check placed in that
  // block needs its kind listed here too, or the caller is not told that force would get past it.
  r.force_helps = kind == "unknown" || kind == "dirty" || kind == "unmerged";
  r.path = std::string(path);
  r.status = status_of_kind(kind);
  return r;
}

// ---------------------------------------------------------------- states

std::vector<StateRow> to_state_rows(const std::vector<WorktreeRow>& rows, std::string_view base, std::int64_t now) {
  // Gives one output row per input row in the same order. The origin stays unset here; states()
  // fills it afterwards.
  std::vector<StateRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    StateRow s;
    // The state depends on the time and the verdict on the base branch, so one is not derived from
    // the other.
    const State st = state_of(r, now);
    const Verdict v = cleanup_verdict(r, base);
    s.path = r.path;
    s.branch = r.branch;
    s.is_main = r.is_main;
    s.state = std::string(state_name(st));
    s.word = std::string(state_word(st));
    s.ahead = r.ahead;
    s.dirty = r.dirty;
    s.last_commit = r.last_commit;
    s.live = r.live;
    s.removable = v.remove;
    s.why = v.why;
    out.push_back(std::move(s));
  }
  return out;
}

json::Object count_states(const std::vector<WorktreeRow>& rows, std::int64_t now) {
  // The enum value is the array index, so the states must run from 0 to kStateCount - 1 without
  // gaps.
  std::array<std::uint64_t, kStateCount> n{};
  for (const auto& r : rows)
    if (!r.is_main) ++n[static_cast<std::size_t>(state_of(r, now))];
  json::Object out;
  // States nobody is in are left out: counts of 0, 3, 0, 1 give an object with two keys. The main
  // checkout was not counted above.
  for (std::size_t i = 0; i < kStateCount; ++i)
    if (n[i]) out.push_back(std::string(state_name(static_cast<State>(i))), json::Value(n[i]));
  return out;
}

Result<json::Value> states(const fs::path& root, std::string_view project, const fs::path& repo,
                                        bool auto_remove) {
  // Taken before the rows are read, since reading them needs to know what is live.
  const LiveContext cx = live_context(root, project);
  auto reading = read_rows(repo, cx);
  if (!reading) return std::unexpected(reading.error());
  // Seconds since 1970, held at 0 if the system clock stands before that.
  const std::int64_t now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto rows = to_state_rows(reading->rows, reading->base, now);
  // The recent runs are passed as a function, so they are read only if fill_origins calls it.
  fill_origins(rows, read_catalog(root), cx.workers, [&] { return recent_runs(root, project); });
  json::Object o;
  o.push_back("base", json::Value(reading->base));
  o.push_back("autoRemove", json::Value(auto_remove));
  o.push_back("rows", list_of(rows));
  // Counted from the same reading and the same moment as the rows, so the totals agree with the
  // states listed above them.
  o.push_back("counts", json::Value(count_states(reading->rows, now)));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------- clean-up

Plan plan(const Reading& reading, std::int64_t now) {
  // Splits one reading into what would go and what stays, each with its reason. The main checkout
  // appears in neither list.
  Plan p{reading.base, {}, {}};
  for (const auto& r : reading.rows) {
    if (r.is_main) continue;
    const Verdict v = cleanup_verdict(r, reading.base);
    (v.remove ? p.remove : p.keep).push_back({r.path, r.branch, std::string(state_name(state_of(r, now))), v.why});
  }
  return p;
}

std::optional<std::uint64_t> ignored_file_count(const fs::path& folder) {
  // --no-optional-locks keeps status from taking the index lock, so it does not get in the way of
  // another git command in that folder. With "matching", a folder that itself matches an ignore
  // pattern is one entry, however many files it holds.
  auto r = git::output(folder, {"--no-optional-locks", "status", "--porcelain", "--ignored=matching"});
  // None means git could not tell, which callers keep apart from a count of 0.
  if (!r || !r->ok) return std::nullopt;
  std::uint64_t n = 0;
  for (std::string_view rest = r->text; !rest.empty();) {
    const auto nl = rest.find('\n');
    if (rest.starts_with("!!")) ++n;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return n;
}

// Removes nothing and takes no removal lock. Its answer is only a preview, as prune_confirmed
// reads and judges everything again.
Result<json::Value> prune_dry_run(const fs::path& repo, const LiveContext& cx, std::int64_t now) {
  auto reading = read_rows(repo, cx);
  if (!reading) return std::unexpected(reading.error());
  Plan p = plan(*reading, now);
  // Only folders that would go get the extra words about ignored files. When the count fails or is
  // 0, the reason stays as it was.
  for (auto& e : p.remove) {
    const auto n = ignored_file_count(fs::path(e.path));
    if (n && *n > 0) e.why += "; " + count_noun(*n, "file", "files") + " git ignores (build output, a .env) go with the folder";
  }
  json::Object planned;
  planned.push_back("base", json::Value(p.base));
  planned.push_back("remove", list_of(p.remove));
  planned.push_back("keep", list_of(p.keep));
  return json::Value(json::Object{{"dryRun", json::Value(true)}, {"plan", json::Value(std::move(planned))}});
}

// Takes paths, not a plan, and trusts no earlier verdict: each asked worktree is judged from a
// first reading and again just before it is removed. The live context comes by value because the
// loop refreshes its own copy.
Result<json::Value> prune_confirmed(const fs::path& root, std::string_view project, const fs::path& repo,
                                                 LiveContext cx, const std::vector<std::string>& paths,
                                                 std::int64_t now) {
  // Locked before the reading, so a delete by path cannot change the worktrees between the reading
  // and the removals.
  std::lock_guard held(removal_lock());
  auto reading = read_rows(repo, cx);
  if (!reading) return std::unexpected(reading.error());
  const std::string& base = reading->base;
  // "a/" and "a" ask for one worktree.
  const std::set<std::string> asked = path_keys(paths);
  // Row paths go through the same path_keys as the asked ones, so a trailing slash on either side
  // makes no difference.
  const auto key_of = [](const std::string& p) { return *path_keys({p}).begin(); };
  std::vector<Removed> removed;
  std::vector<PlanEntry> kept;
  std::vector<FailedEntry> failed;
  {
    // Asked paths that match no row are reported as failed, not dropped in silence.
    std::vector<std::string> gone;
    for (const auto& p : asked)
      if (std::none_of(reading->rows.begin(), reading->rows.end(),
                       [&](const WorktreeRow& r) { return key_of(r.path) == p; }))
        gone.push_back(p);
    std::sort(gone.begin(), gone.end());
    for (auto& g : gone) failed.push_back({g, kNotListed});
  }
  for (const auto& row : reading->rows) {
    if (row.is_main || !asked.contains(key_of(row.path))) continue;
    // The first verdict comes from the reading already at hand, so a worktree that has to stay
    // costs no further git calls.
    const Verdict first = cleanup_verdict(row, base);
    if (!first.remove) {
      kept.push_back({row.path, row.branch, std::string(state_name(state_of(row, now))), first.why});
      continue;
    }
    // Listed again for each worktree, since earlier removals take time and this one may have gone
    // or moved on meanwhile. A failure here is noted for this path only, and the loop goes on.
    auto listed = git::list_worktrees(repo);
    if (!listed) {
      failed.push_back({row.path, listed.error().message});
      continue;
    }
    auto at = std::find_if(listed->begin(), listed->end(), [&](const git::Worktree& w) { return w.path == row.path; });
    if (at == listed->end()) {
      failed.push_back({row.path, kNotListed});
      continue;
    }
    // Something may have started in the folder since the call began, so what is live is renewed
    // before the row is read again.
    refresh_live(cx);
    const WorktreeRow fresh =
        read_row(repo, base, *at, static_cast<std::size_t>(at - listed->begin()), cx, nullptr);
    // From here on only the fresh row counts. Work done in the folder after the first reading is
    // judged now, and a changed verdict moves the entry to the kept list with the new reason.
    const Verdict again = cleanup_verdict(fresh, base);
    if (!again.remove) {
      kept.push_back({fresh.path, fresh.branch, std::string(state_name(state_of(fresh, now))), again.why});
      continue;
    }
    // Comes after the verdict because it walks the running processes. Not being able to look
    // counts as a failure, and a folder in use is kept.
    auto held_now = held_by_program(fs::path(fresh.path));
    if (!held_now) {
      failed.push_back({fresh.path, held_now.error().message});
      continue;
    }
    if (*held_now) {
      kept.push_back({fresh.path, fresh.branch, std::string(state_name(state_of(fresh, now))),
                      "a program has this folder open (Windows refuses to move it): close it there, then Clean up "
                      "again"});
      continue;
    }
    // Removed without force, so git itself still refuses a worktree with modified or untracked
    // files, even if they appeared after the last check.
    if (auto gone = git::worktree_remove(repo, fs::path(fresh.path), false); !gone) {
      failed.push_back({fresh.path, gone.error().message});
      continue;
    }
    // The folder goes first because git will not delete a branch that is checked out in a
    // worktree.
    Removed out{fresh.path, fresh.branch, false, std::nullopt};
    if (fresh.branch) {
      // After a squash merge the branch's own commits are not in the base, so -d would refuse
      // although the content is there. With ahead 3 and a squash match the flag is -D; with ahead
      // 0 it is -d and git makes its own check.
      const bool proved = fresh.ahead > 0 && fresh.squash_match;
      auto [deleted, why] = delete_branch(repo, *fresh.branch, proved ? "-D" : "-d");
      out.branch_deleted = deleted;
      out.note = why;
    }
    json::Object args;
    args.push_back("path", json::Value(out.path));
    args.push_back("branch", opt_text(out.branch));
    args.push_back("base", json::Value(base));
    args.push_back("by", json::Value("clean up"));
    args.push_back("branchDeleted", json::Value(out.branch_deleted));
    args.push_back("note", opt_text(out.note));
    write_changelog(root, project, json::Value(std::move(args)));
    forget_reading(repo, fresh.path);
    // Moved only now, because the changelog entry above still reads from it.
    removed.push_back(std::move(out));
  }
  // The call succeeds even when single paths failed; the caller has to look at the failed list to
  // learn of them.
  json::Object outcome;
  outcome.push_back("removed", list_of(removed));
  outcome.push_back("kept", list_of(kept));
  outcome.push_back("failed", list_of(failed));
  return json::Value(json::Object{
      {"dryRun", json::Value(false)}, {"base", json::Value(base)}, {"outcome", json::Value(std::move(outcome))}});
}

// ---------------------------------------------------------------- held

Result<bool> held_by_program(const fs::path& folder) {
  std::error_code ec;
  // A folder that is not there, or cannot be examined, counts as not held.
  if (!fs::is_directory(folder, ec)) return false;
  const fs::path here = comparable_path(folder);
  // The own process is left out, so a handle this service has open does not block its own
  // clean-up.
  const std::string self = std::to_string(::getpid());
  // Entries under fd may point to things like "socket:[123]", which are no paths; only targets
  // that start with a slash are compared. A link that cannot be read counts as outside.
  auto inside = [&](const fs::path& link) {
    std::error_code lec;
    const fs::path to = fs::read_symlink(link, lec);
    if (lec || to.empty() || to.native().front() != '/') return false;
    return path_within(to, here);
  };
  fs::directory_iterator procs(fs::path("/proc"), fs::directory_options::skip_permission_denied, ec);
  // Without /proc the question has no answer, so this is an error and not a "no", which would let
  // the removal go ahead.
  if (ec) return fail("could not look at the running programs (/proc): " + ec.message());
  for (const auto& p : procs) {
    const std::string pid = p.path().filename().string();
    // Process folders have purely numeric names; the rest, such as "meminfo" or "self", is passed
    // over.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == self)
      continue;
    // A shell that merely stands in the folder has no file open there, so the working directory is
    // tested as well as the open files.
    if (inside(p.path() / "cwd")) return true;
    std::error_code fec;
    fs::directory_iterator fds(p.path() / "fd", fs::directory_options::skip_permission_denied, fec);
    // A process may end between the listing and this point; it is skipped then, as it holds
    // nothing any more.
    if (fec) continue;
    for (const auto& fd : fds)
      if (inside(fd.path())) return true;
  }
  return false;
}

// ---------------------------------------------------------------- one worktree by path

namespace {

const std::string kNamePath = "name the worktree's folder: ?path=<a path from GET …/git/worktrees/states>";

// What one lookup learned, shared by the checks and the answers. stat stays empty for the main
// checkout, for a missing folder and when git could not work it out.
struct Looked {
  WorktreeRow row;
  std::string base;
  std::optional<git::WorktreeStat> stat;
};

// Searches with the trimmed path but quotes the path as it was asked in a refusal. A blank path is
// refused before git is run.
Result<Looked, Refusal> lookup(const fs::path& repo, std::string_view path, const LiveContext& cx) {
  const std::string asked(path);
  if (text::trim(path).empty()) return std::unexpected(refusal("bad-path", kNamePath, asked));
  Looked out;
  // Without a base branch, commits are compared with HEAD.
  out.base = base_branch(repo).value_or("HEAD");
  auto found = git::find_worktree(repo, text::trim(path));
  if (!found)
    return std::unexpected(
        refusal("unknown", "git could not list the worktrees: " + first_line(found.error().message), asked));
  // The search has two layers of result: an error means git could not list, while a success
  // holding nothing means the path is no worktree.
  if (!*found)
    return std::unexpected(refusal("not-a-worktree",
                                   "'" + asked +
                                       "' is not a worktree of this project's repository (GET "
                                       "/api/projects/:id/git/worktrees/states lists them)",
                                   asked));
  out.row = read_row(repo, out.base, (*found)->entry, (*found)->index, cx, nullptr);
  if (out.row.folder_exists && !out.row.is_main) {
    if (auto st = git::worktree_stat(fs::path(out.row.path), repo)) out.stat = std::move(*st);
  }
  return out;
}

// Says whether commits would be left without a branch. With ahead 2, no squash match and the
// branch to be deleted it is true; with the branch kept it is false.
bool would_lose_commits(const WorktreeRow& r, bool delete_branch_too) {
  // On a detached worktree no branch holds the commits, so keeping the branch is no way out.
  if (!r.branch) return r.ahead > 0;
  if (!delete_branch_too) return false;
  // A squash match only counts when git read the worktree without error; in doubt the commits are
  // treated as lost.
  if (r.ahead > 0) return !(r.squash_match && !r.git_error);
  // The branch is not ahead now but once had commits of its own that were not all merged, as after
  // a reset.
  return r.own_commits && !r.all_merged;
}

// May it go, and with which branch flag ("" for none).
Result<std::string, Refusal> delete_check(const Looked& l, DeleteOptions o, bool held_test) {
  // The order is part of the rule: the refusals before the force test hold with force too, those
  // inside it can be overridden, and the held test comes last and again applies to both.
  const WorktreeRow& r = l.row;
  // Adds the branch and the change summary to each refusal, so the caller can show what is at
  // stake without asking again.
  auto refuse = [&](std::string_view kind, std::string sentence) {
    Refusal f = refusal(kind, std::move(sentence), r.path);
    f.branch = r.branch;
    f.stat = l.stat;
    if (l.stat) f.summary = stat_summary(*l.stat);
    return std::unexpected(std::move(f));
  };
  if (r.is_main) return refuse("main-checkout", "the repository's main checkout is never deleted");
  if (r.owned_by_project)
    return refuse("project-folder", "it is the folder of the REZ project '" + *r.owned_by_project +
                                        "' (that project's repository path points here); it is never deleted here");
  if (!r.folder_exists)
    return refuse("folder-missing",
                  "its folder is not there (a drive that is not mounted looks the same); `git worktree prune` "
                  "clears git's record once you are sure");
  if (r.live) return refuse("live", *r.live + " is live in it; stop it first (force does not remove a folder something runs in)");
  // Force gets past unreadable, uncommitted and unmerged states only.
  if (!o.force) {
    if (r.git_error) return refuse("unknown", "git could not read it (" + *r.git_error + "); send force to delete it anyway");
    if (r.dirty > 0)
      return refuse("dirty", count_noun(r.dirty, "file is", "files are") + " not committed; send force to delete it and lose them");
    if (would_lose_commits(r, o.delete_branch)) {
      // The three wordings follow the three ways would_lose_commits can answer true: no branch, a
      // branch that is ahead, and a branch that was reset.
      std::string loss;
      if (!r.branch)
        loss = "it is on no branch and " + count_noun(r.ahead, "commit", "commits") + " not in " + l.base +
               " would be lost";
      else if (r.ahead > 0)
        loss = count_noun(r.ahead, "commit", "commits") + " on " + *r.branch + " not in " + l.base +
               " would be lost with the branch";
      else
        loss = *r.branch + " once held commits that are not in " + l.base +
               " (it was reset, not merged); they would be lost with the branch";
      return refuse("unmerged", loss + "; keep the branch, or send force to delete it with -D");
    }
  }
  if (held_test) {
    auto held = held_by_program(fs::path(r.path));
    // If the processes cannot be examined, the folder is treated as held.
    if (!held) return refuse("held", held.error().message);
    if (*held)
      return refuse("held", "a program has this folder open (Windows refuses to move it): close it there, then delete again");
  }
  // An empty flag means the branch stays, or that there is none.
  if (!r.branch || !o.delete_branch) return std::string();
  if (o.force) return std::string("-D");
  // As in the clean-up, -D is used only where a squash match accounts for the commits. Otherwise
  // -d leaves the last word to git.
  return std::string(r.ahead > 0 && r.squash_match && !r.git_error ? "-D" : "-d");
}

// When the check passes, "why" tells what would be lost instead of a refusal. A non-empty flag
// means the branch goes too, which changes that text.
json::Value check_json(const Result<std::string, Refusal>& c, const Looked& l) {
  json::Object o;
  o.push_back("ok", json::Value(c.has_value()));
  if (!c) {
    o.push_back("refused", json::Value(c.error().refused));
    o.push_back("why", json::Value(c.error().error));
  } else {
    o.push_back("why", json::Value(lost_text(l.stat, l.row.branch, l.base, !c->empty())));
    if (!c->empty()) o.push_back("branchFlag", json::Value(*c));
  }
  return json::Value(std::move(o));
}

}  // namespace

Result<json::Value, Refusal> delete_worktree(const fs::path& root, std::string_view project, const fs::path& repo,
                                             std::string_view path, DeleteOptions o) {
  // Held across the lookup, the checks and the removal, so a clean-up cannot alter the worktree
  // between being judged and being removed.
  std::lock_guard held(removal_lock());
  const LiveContext cx = live_context(root, project);
  auto l = lookup(repo, path, cx);
  if (!l) return std::unexpected(std::move(l.error()));
  // The real delete asks for the held test, which the previews in stat_answer leave out.
  auto flag = delete_check(*l, o, true);
  if (!flag) return std::unexpected(std::move(flag.error()));
  const WorktreeRow& r = l->row;
  if (auto gone = git::worktree_remove(repo, fs::path(r.path), o.force); !gone) {
    // Git can still say no after every check here has passed. This kind does not offer force as a
    // remedy.
    Refusal f = refusal("git-refused", "git refused to remove it: " + first_line(gone.error()), r.path);
    f.branch = r.branch;
    f.stat = l->stat;
    if (l->stat) f.summary = stat_summary(*l->stat);
    return std::unexpected(std::move(f));
  }
  bool branch_deleted = false;
  std::optional<std::string> note;
  // If the branch cannot be deleted, the request still succeeds, since the folder is already gone;
  // the note carries the reason.
  if (!flag->empty() && r.branch) std::tie(branch_deleted, note) = delete_branch(repo, *r.branch, *flag);
  const std::string summary = l->stat ? stat_summary(*l->stat) : "git could not say what it held";
  // Built from what happened to the branch, not from what was asked: if git kept it, its commits
  // are not reported as lost.
  const std::string lost = lost_text(l->stat, r.branch, l->base, branch_deleted);
  json::Object args;
  args.push_back("path", json::Value(r.path));
  args.push_back("branch", opt_text(r.branch));
  args.push_back("base", json::Value(l->base));
  args.push_back("by", json::Value("delete"));
  args.push_back("forced", json::Value(o.force));
  args.push_back("branchDeleted", json::Value(branch_deleted));
  args.push_back("note", opt_text(note));
  args.push_back("lost", json::Value(lost));
  write_changelog(root, project, json::Value(std::move(args)));
  forget_reading(repo, r.path);
  json::Object out;
  out.push_back("ok", json::Value(true));
  out.push_back("path", json::Value(r.path));
  if (r.branch) out.push_back("branch", json::Value(*r.branch));
  out.push_back("base", json::Value(l->base));
  // Null when no stat could be taken before the removal; it cannot be made up for afterwards.
  out.push_back("removed", l->stat ? json::to_value(*l->stat) : json::Value());
  out.push_back("removedSummary", json::Value(summary));
  out.push_back("lost", json::Value(lost));
  out.push_back("forced", json::Value(o.force));
  out.push_back("branchDeleted", json::Value(branch_deleted));
  if (note) out.push_back("branchNote", json::Value(*note));
  return json::Value(std::move(out));
}

// Only reads, so it takes no removal lock, and the worktree may change before a delete follows.
Result<json::Value, Refusal> stat_answer(const fs::path& root, std::string_view project, const fs::path& repo,
                                         std::string_view path, bool delete_branch_too, std::int64_t now) {
  const LiveContext cx = live_context(root, project);
  auto l = lookup(repo, path, cx);
  if (!l) return std::unexpected(std::move(l.error()));
  const WorktreeRow& r = l->row;
  const State st = state_of(r, now);
  std::optional<WorktreeOrigin> origin;
  if (!r.is_main && !r.owned_by_project) {
    // The recorded origin is preferred, and the recent runs are read only when nothing is
    // recorded.
    origin = origin_recorded(r.path, r.branch, read_catalog(root), cx.workers);
    if (!origin) origin = origin_from_runs(r.path, recent_runs(root, project));
  }
  json::Object out;
  out.push_back("path", json::Value(r.path));
  out.push_back("branch", opt_text(r.branch));
  out.push_back("base", json::Value(l->base));
  out.push_back("isMain", json::Value(r.is_main));
  out.push_back("state", json::Value(std::string(state_name(st))));
  out.push_back("word", json::Value(std::string(state_word(st))));
  out.push_back("stat", l->stat ? json::to_value(*l->stat) : json::Value());
  out.push_back("summary", l->stat ? json::Value(stat_summary(*l->stat)) : json::Value());
  // Stays null for the main checkout, a project's folder, a missing folder or a failed count, so
  // that 0 really means no ignored entries.
  std::optional<std::uint64_t> ignored;
  if (!r.is_main && !r.owned_by_project && r.folder_exists) ignored = ignored_file_count(fs::path(r.path));
  out.push_back("ignoredFiles", ignored ? json::Value(*ignored) : json::Value());
  out.push_back("origin", origin ? json::to_value(*origin) : json::Value());
  // Both checks use one lookup and differ only in force, the first option. The held test is off,
  // so a worktree can show ok here and still be refused as held when the delete comes.
  out.push_back("delete", check_json(delete_check(*l, {false, delete_branch_too}, false), *l));
  out.push_back("deleteForced", check_json(delete_check(*l, {true, delete_branch_too}, false), *l));
  return json::Value(std::move(out));
}

Result<json::Value, Refusal> size(const fs::path& repo, std::string_view path, SizeLimits limits) {
  const std::string asked(path);
  if (text::trim(path).empty()) return std::unexpected(refusal("bad-path", kNamePath, asked));
  auto found = git::find_worktree(repo, text::trim(path));
  if (!found)
    return std::unexpected(
        refusal("unknown", "git could not list the worktrees: " + first_line(found.error().message), asked));
  if (!*found)
    return std::unexpected(
        refusal("not-a-worktree", "'" + asked + "' is not a worktree of this project's repository", asked));
  const fs::path top((*found)->entry.path);
  std::error_code ec;
  if (!fs::is_directory(top, ec)) return std::unexpected(refusal("folder-missing", "its folder is not there", asked));
  // Unset means git could not list the ignored paths. The size is still measured then, only
  // without the ignored share.
  std::optional<std::set<std::string>> ignored;
  // With -z the entries are separated by NUL and names are not quoted, so a path with spaces or
  // unusual characters matches the one built during the walk.
  if (auto r = git::output_with(top, {"--no-optional-locks", "status", "--porcelain", "-z", "--ignored=matching",
                                      "--untracked-files=normal"},
                                git::kQueryLimit);
      r && r->ok) {
    ignored.emplace();
    for (std::string_view rest = r->text; !rest.empty();) {
      const auto z = rest.find('\0');
      std::string_view e = rest.substr(0, z);
      rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
      if (!e.starts_with("!! ")) continue;
      // Drops the marker and any closing slash: "!! build/" becomes "build", the form in which the
      // walk writes its relative paths.
      e.remove_prefix(3);
      while (!e.empty() && e.back() == '/') e.remove_suffix(1);
      ignored->emplace(e);
    }
  }
  // A steady clock, so changing the system time cannot stretch or cut the limit.
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0, files = 0, ignored_bytes = 0, ignored_files = 0;
  std::optional<std::string> capped_by;
  // A folder still to be read, with its path relative to the top and whether it lies in an ignored
  // folder.
  struct Item {
    fs::path folder;
    std::string rel;
    bool ignored;
  };
  // An own stack instead of recursion, so a very deep tree cannot exhaust the call stack.
  std::vector<Item> stack{{top, "", false}};
  while (!stack.empty() && !capped_by) {
    Item at = std::move(stack.back());
    stack.pop_back();
    std::error_code dec;
    fs::directory_iterator it(at.folder, fs::directory_options::skip_permission_denied, dec);
    // A folder that cannot be opened is left out of the totals and does not end the measurement.
    if (dec) continue;
    for (; it != fs::directory_iterator(); it.increment(dec)) {
      if (dec) break;
      // Tested before an entry is handled, so the total never exceeds the limit. With a limit of
      // 2, two files alone are not capped, but any further entry, even a folder, is.
      if (files >= limits.max_files) {
        capped_by = "files";
        break;
      }
      if (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()) > limits.max_ms) {
        capped_by = "time";
        break;
      }
      const std::string name = it->path().filename().string();
      // Only the entry at the top is skipped, which in a linked worktree is git's pointer to the
      // repository. A .git deeper down is counted.
      if (at.rel.empty() && name == ".git") continue;
      const std::string rel = at.rel.empty() ? name : at.rel + "/" + name;
      // Git names an ignored folder but not what is in it: "build" is in the set and "build/a.o"
      // is not, so the mark has to be handed down.
      const bool is_ignored = at.ignored || (ignored && ignored->contains(rel));
      std::error_code sec;
      // Does not follow links, so a link to a folder is never entered and the walk can neither
      // leave the worktree nor go round in circles.
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      if (st.type() == fs::file_type::directory) {
        stack.push_back({it->path(), rel, is_ignored});
        continue;
      }
      std::uint64_t n = 0;
      if (st.type() == fs::file_type::regular) {
        std::error_code zec;
        n = fs::file_size(it->path(), zec);
        if (zec) n = 0;
      } else if (st.type() == fs::file_type::symlink) {
        std::error_code lec;
        // A link counts with the length of its target text, not the size of the file it points to:
        // a link to "../a" adds 4 bytes.
        n = fs::read_symlink(it->path(), lec).native().size();
      }
      // Every entry that is no folder counts as a file, even one whose size could not be read and
      // which adds 0 bytes.
      ++files;
      bytes += n;
      if (is_ignored && ignored) {
        ++ignored_files;
        ignored_bytes += n;
      }
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  json::Object out;
  out.push_back("path", json::Value((*found)->entry.path));
  out.push_back("bytes", json::Value(bytes));
  out.push_back("files", json::Value(files));
  // Null instead of 0 when git could not list the ignored paths.
  out.push_back("ignoredBytes", ignored ? json::Value(ignored_bytes) : json::Value());
  out.push_back("ignoredFiles", ignored ? json::Value(ignored_files) : json::Value());
  // When capped, the totals cover only what was visited before the limit. The limits are sent
  // along so the caller can tell how far the walk was allowed to go.
  out.push_back("capped", json::Value(capped_by.has_value()));
  if (capped_by) out.push_back("cappedBy", json::Value(*capped_by));
  out.push_back("elapsedMs", json::Value(static_cast<std::uint64_t>(elapsed)));
  out.push_back("maxFiles", json::Value(limits.max_files));
  out.push_back("maxMs", json::Value(limits.max_ms));
  return json::Value(std::move(out));
}

}  // namespace rez::worktree_tidy

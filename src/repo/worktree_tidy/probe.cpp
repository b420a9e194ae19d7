// The facts of one worktree from a fixed series of git commands, and the
// reading of every worktree of a repository, eight at a time. A probe that
// fails becomes a note, and any note stops the merge checks: a worktree is
// never called merged on weak grounds.
#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "repo/worktree_tidy/tidy.hpp"

namespace rez::worktree_tidy {

namespace {

constexpr std::size_t kGroup = 8;
// Every commit id goes on the command line of one rev-list in any_outside. Above this number the
// row gets a note, and so no merge verdict.
constexpr std::size_t kReflogMost = 2000;
constexpr std::size_t kEvidenceMost = 512;
// Above this number of changed files merge_evidence leaves the paths off the git log command line
// and reads the patches of all files.
constexpr std::size_t kFilesForPathspec = 200;

// (repository, base commit, tip commit) -> the evidence, or none.
std::mutex g_evidence_mu;
// Keyed by commit ids, so an entry need not expire: when either branch moves, the key changes. A
// stored none means "checked, no evidence" and spares the git commands just as a sentence does.
std::map<std::tuple<std::string, std::string, std::string>, std::optional<std::string>> g_evidence;
// (repository, worktree path) -> (branch, tip) seen ahead of the base.
std::mutex g_seen_mu;
// Remembers work that a reflog may not show. Once a branch has been seen ahead, read_row still
// credits it with commits of its own after it becomes level with the base. Lost when the process
// ends.
std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> g_seen;

// Trims each line and drops blank ones. Trimming also eats the leading space of a status line such
// as " M a.c", so the result suits counts and ids but not cutting status columns.
std::vector<std::string> lines_of(std::string_view t) {
  std::vector<std::string> out;
  for (std::string_view rest = t; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// A git run with the 30 s limit: its output when it exited 0.
Result<std::string> git_long(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = git::output_with(folder, args, git::kActionLimit);
  if (!r) return std::unexpected(std::move(r.error().message));
  if (!r->ok) return std::unexpected(std::string(text::trim(r->text)));
  // Returned untrimmed, unlike git_text, because merge_evidence passes this to patch_ids and
  // whitespace in a diff is content.
  return std::move(r->text);
}

// The full ids a ref has pointed at, including commits since reset or amended away. Repeats are
// kept, so callers sort and remove duplicates before counting. The closing "--" keeps git from
// reading the ref as a file name.
Result<std::vector<std::string>> reflog_commits(const fs::path& folder, const std::string& ref) {
  auto out = git_text(folder, {"reflog", "show", "--format=%H", ref, "--"});
  if (!out) return std::unexpected(out.error());
  return lines_of(*out);
}

std::string count_phrase(std::uint32_t n) { return count_noun(n, "commit", "commits"); }

std::optional<std::uint64_t> parse_count(const std::string& t) { return text::parse_u64(text::trim(t)); }

// Whether some commit of the list lies outside the excluded refs.
Result<bool> any_outside(const fs::path& repo, std::vector<std::string> commits,
                                      std::vector<std::string> excluded) {
  // Builds `rev-list --count A B ^base`, which counts commits reachable from A or B but not from
  // base. Ancestors count as well, so 0 proves that the whole history of every listed commit is
  // held by the excluded refs.
  std::vector<std::string> args{"rev-list", "--count"};
  args.insert(args.end(), commits.begin(), commits.end());
  for (auto& e : excluded) args.push_back("^" + e);
  auto n = git_text(repo, args);
  if (!n) return std::unexpected(n.error());
  auto v = parse_count(*n);
  if (!v) return fail("'" + *n + "' is not a count");
  return *v > 0;
}

// The sentence that proves a branch ahead of the base is in it already, or
// none; a failure is the probe's note.
Result<std::optional<std::string>> merge_evidence(const fs::path& repo, const std::string& base,
                                                               const std::string& tip, std::uint32_t ahead) {
  const std::string base_ref = "refs/heads/" + base;
  // Performs the merge in the object store only; no checkout or index is touched, so it can run
  // while someone works in the repository. The first output line is the id of the resulting tree.
  auto merged = git::run(repo, {"merge-tree", "--write-tree", "--no-messages", base_ref, tip}, git::kActionLimit);
  if (!merged) return std::unexpected(merged.error().message);
  if (!merged->success) {
    if (text::trim(merged->stderr_bytes).empty()) return std::optional<std::string>();  // conflicts
    return std::unexpected(std::string(text::trim(merged->stderr_bytes)));
  }
  const std::string merged_tree(text::trim(merged->stdout_bytes.substr(0, merged->stdout_bytes.find('\n'))));
  auto base_tree = git_text(repo, {"rev-parse", base_ref + "^{tree}"});
  if (!base_tree) return std::unexpected(base_tree.error());
  // The test all later sentences rest on: if merging would change the base's tree at all, there is
  // no evidence. The steps below only find the best wording for why nothing changes.
  if (merged_tree != *base_tree) return std::optional<std::string>();
  auto merges = git_text(repo, {"rev-list", "--count", "--merges", base_ref + ".." + tip});
  if (!merges) return std::unexpected(merges.error());
  auto cherry = git_text(repo, {"cherry", base_ref, tip});
  if (!cherry) return std::unexpected(cherry.error());
  const auto cherry_lines = lines_of(*cherry);
  // git cherry marks a commit with "-" when the base has one with the same patch and "+" when not.
  // A branch 3 ahead needs three "-" lines and no merge commits, since cherry leaves merges out
  // and they would go unchecked.
  if (*merges == "0" && cherry_lines.size() == ahead &&
      std::all_of(cherry_lines.begin(), cherry_lines.end(), [](const std::string& l) { return l.starts_with("-"); }))
    return std::optional<std::string>("each of its " + count_phrase(ahead) + " has a commit with the same patch in " +
                                      base + " (git cherry), and merging it changes nothing");
  auto fork = git_text(repo, {"merge-base", base_ref, tip});
  if (!fork) return std::unexpected(fork.error());
  const auto same_content = [&] { return already_merged_note(repo, ahead, base, std::nullopt); };
  // The whole branch as a single diff from its fork point. A squash merge puts this same change
  // into one base commit, so their patch ids agree although no single branch commit matches.
  // External diff tools and colour are off because patch_ids needs plain diff text.
  auto change = git_long(repo, {"diff", "--no-color", "--no-ext-diff", *fork, tip});
  if (!change) return std::unexpected(change.error());
  // An empty diff means the commits cancel out, such as a change and its revert. There is no patch
  // to look for, so the general sentence is used.
  if (change->empty()) return std::optional<std::string>(same_content());
  auto own = git::patch_ids(repo, *change);
  if (!own) return std::unexpected(own.error());
  if (own->empty()) return std::optional<std::string>(same_content());
  const std::string fingerprint = own->front().first;
  auto names = git_text(repo, {"diff", "--name-only", *fork, tip});
  if (!names) return std::unexpected(names.error());
  // Lists the patches of base commits made since the fork, each under a "commit <id>" line so that
  // patch_ids can pair patch and commit. At most 400 commits are read; an older squash is still
  // accepted, but through the general sentence.
  std::vector<std::string> args{"log", "--no-merges", "--no-color", "-p", "--format=commit %H", "-n", "400",
                                *fork + ".." + base_ref};
  if (const auto files = lines_of(*names); files.size() <= kFilesForPathspec) {
    args.emplace_back("--");
    args.insert(args.end(), files.begin(), files.end());
  }
  auto log = git_long(repo, args);
  if (!log) return std::unexpected(log.error());
  auto theirs = git::patch_ids(repo, *log);
  if (!theirs) return std::unexpected(theirs.error());
  for (const auto& [patch, commit] : *theirs) {
    if (patch != fingerprint) continue;
    return std::optional<std::string>(already_merged_note(repo, ahead, base, commit.substr(0, 9)));
  }
  // No commit matched, perhaps because the change landed in several pieces. The tree test above
  // still proves that the base holds the content.
  return std::optional<std::string>(same_content());
}

void note(std::vector<std::string>& notes, std::string what) { notes.push_back(std::move(what)); }

}  // namespace

// Used for short answers: output is trimmed so ids and counts compare directly. A non-zero exit
// becomes an error carrying git's text, which read_row turns into a note.
Result<std::string> git_text(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = git::output(folder, args);
  if (!r) return std::unexpected(std::move(r.error().message));
  if (!r->ok) return std::unexpected(std::string(text::trim(r->text)));
  return std::string(text::trim(r->text));
}

std::string already_merged_note(const fs::path& repo, std::uint32_t count, std::string_view base_text,
                                const std::optional<std::string>& ref) {
  const std::string base(base_text);
  if (!ref)
    return "merging its " + count_phrase(count) + " into " + base + " changes nothing: " + base +
           " already holds all of it";
  std::string shown = *ref;
  // Shows the commit as its short id and subject; if that lookup fails the given ref is shown, so
  // wording trouble does not void the evidence.
  if (auto named = git_text(repo, {"log", "-1", "--format=%h \"%s\"", *ref})) shown = *named;
  return "its " + count_phrase(count) + " are " + shown + " in " + base +
         " (the same patch), and merging it changes nothing";
}

Result<std::string> base_branch(const fs::path& repo) {
  auto head = git_text(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return head;
  // git prints the word "HEAD" here when no branch is checked out. It must not pass for a branch
  // name, since later calls build refs/heads/ names from it.
  if (head->empty() || *head == "HEAD")
    return fail("the project's checkout (" + repo.string() +
                           ") is on a detached HEAD, so there is no base branch to say what is merged; check out a "
                           "branch there");
  return head;
}

// Reads the tip and ahead count of every branch in one git call instead of one per worktree. Any
// failure or odd line gives none for the whole map, and read_row then counts each branch itself;
// an older git without ahead-behind takes that path.
std::optional<BranchMap> branch_map(const fs::path& repo, std::string_view base) {
  auto out = git_text(repo, {"for-each-ref",
                             "--format=%(refname:short)%00%(objectname)%00%(ahead-behind:refs/heads/" +
                                 std::string(base) + ")",
                             "refs/heads"});
  if (!out) return std::nullopt;
  BranchMap map;
  for (const auto& line : lines_of(*out)) {
    const auto a = line.find('\0');
    const auto b = a == std::string::npos ? a : line.find('\0', a + 1);
    if (b == std::string::npos) return std::nullopt;
    // The counts come as "ahead behind", so "3 1" means 3 ahead and the text before the space is
    // taken.
    std::string_view counts = std::string_view(line).substr(b + 1);
    std::string_view first = text::trim(counts.substr(0, counts.find(' ')));
    auto ahead = text::parse_u64(first);
    if (!ahead || *ahead > 0xFFFFFFFFu) return std::nullopt;
    map[line.substr(0, a)] = BranchTip{line.substr(a + 1, b - a - 1), static_cast<std::uint32_t>(*ahead)};
  }
  return map;
}

// Collects the facts that state_of and cleanup_verdict judge. Each failed probe adds a note, and
// the notes end up in git_error, which makes the state unknown and forbids clean-up. The merge
// checks run last because they need the earlier probes to have left no notes.
WorktreeRow read_row(const fs::path& repo, std::string_view base_text, const git::Worktree& entry, std::size_t index,
                     const LiveContext& cx, const BranchMap* branches) {
  const std::string base(base_text);
  const std::string key = repo.string();
  WorktreeRow row;
  row.path = entry.path;
  row.branch = entry.branch;
  // git lists the main worktree first, so the caller must pass the index from the full, unfiltered
  // list.
  row.is_main = index == 0;
  const fs::path folder(entry.path);
  std::error_code ec;
  row.folder_exists = fs::is_directory(folder, ec);
  const fs::path here = comparable_path(folder);
  for (const auto& p : cx.projects)
    if (comparable_path(p.folder) == here) {
      row.owned_by_project = p.project;
      break;
    }
  // state_of and cleanup_verdict settle these rows before looking at any git fact, so no git
  // command is spent on them, nor run in a folder that is not there.
  if (row.owned_by_project || !row.folder_exists) return row;
  for (const auto& l : cx.live)
    if (path_within(l.folder, folder)) {
      row.live = l.label;
      break;
    }
  for (const auto& w : cx.workers)
    if (w.succeeded && path_within(w.folder, folder)) row.ready = true;

  std::vector<std::string> notes;
  // Plain status may refresh the index and take its lock; --no-optional-locks avoids getting in
  // the way of git commands run by whoever works in this folder.
  if (auto st = git_text(folder, {"--no-optional-locks", "status", "--porcelain"}))
    row.dirty = lines_of(*st).size();
  else
    note(notes, "status: " + first_line(st.error()));

  // A detached worktree has no ref, so its commit id is used. The refs/heads/ form keeps a tag of
  // the same name from being read instead.
  const std::string tip_ref = entry.branch ? "refs/heads/" + *entry.branch : entry.head;
  std::string tip = entry.head;
  const BranchTip* listed = nullptr;
  if (branches && entry.branch) {
    if (auto it = branches->find(*entry.branch); it != branches->end()) listed = &it->second;
  }
  // Count and tip come from the same git call, so they describe the same moment; the tip is also
  // part of the evidence key.
  if (listed) {
    row.ahead = listed->ahead;
    tip = listed->tip;
  } else if (auto n = git_text(repo, {"rev-list", "--count", "refs/heads/" + base + ".." + tip_ref})) {
    if (auto v = parse_count(*n); v && *v <= 0xFFFFFFFFu)
      row.ahead = static_cast<std::uint32_t>(*v);
    else
      note(notes, "commits ahead: '" + first_line(*n) + "' is not a count");
  } else {
    note(notes, "commits ahead: " + first_line(n.error()));
  }
  // A failure here adds no note: the time only separates stale from in progress and has no part in
  // the merge checks. The sign is taken off first because parse_u64 reads unsigned numbers.
  if (auto t = git_text(repo, {"log", "-1", "--format=%ct", tip_ref})) {
    std::string_view s = *t;
    const bool neg = s.starts_with("-");
    if (neg || s.starts_with("+")) s.remove_prefix(1);
    if (auto v = text::parse_u64(s); v && *v <= static_cast<std::uint64_t>(INT64_MAX))
      row.last_commit = neg ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
  }

  if (entry.branch && notes.empty() && row.ahead > 0) {
    std::optional<std::string> evidence;
    bool failed = false;
    auto base_commit = git_text(repo, {"rev-parse", "refs/heads/" + base});
    if (!base_commit) {
      note(notes, "squash check: " + first_line(base_commit.error()));
      failed = true;
    } else {
      const auto k = std::make_tuple(key, *base_commit, tip);
      bool hit = false;
      {
        // The lock covers only the lookup, and the git commands below run without it, so the other
        // probe threads are not held up. Two threads may work out the same key; both store an
        // answer for the same commits.
        std::lock_guard lock(g_evidence_mu);
        if (auto it = g_evidence.find(k); it != g_evidence.end()) {
          evidence = it->second;
          hit = true;
        }
      }
      if (!hit) {
        auto got = merge_evidence(repo, base, tip, row.ahead);
        if (!got) {
          note(notes, "squash check: " + first_line(got.error()));
          failed = true;
        } else {
          evidence = *got;
          std::lock_guard lock(g_evidence_mu);
          // A full cache is emptied, not trimmed. That costs only repeated git work, since every
          // entry can be worked out again.
          if (g_evidence.size() > kEvidenceMost) g_evidence.clear();
          g_evidence[k] = evidence;
        }
      }
    }
    if (!failed && evidence) {
      // The evidence speaks for the tip alone. Commits reset away from the branch or made on a
      // detached HEAD here live on only in the reflogs, so both logs are read, and squash_match is
      // set only if each commit is reachable from the tip or the base.
      auto a = reflog_commits(repo, "refs/heads/" + *entry.branch);
      auto b = reflog_commits(folder, "HEAD");
      if (!a || !b) {
        note(notes, "reflog: " + first_line(!a ? a.error() : b.error()));
      } else {
        std::vector<std::string> all = *a;
        all.insert(all.end(), b->begin(), b->end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        if (all.size() > kReflogMost) {
          note(notes, std::to_string(all.size()) + " commits in its reflogs, too many to check");
        } else if (auto out = any_outside(repo, all, {tip, "refs/heads/" + base}); !out) {
          note(notes, "squash check: " + first_line(out.error()));
        } else if (!*out) {
          row.squash_match = evidence;
        }
      }
    }
  }

  if (entry.branch) {
    const auto seen_key = std::make_pair(key, entry.path);
    // Recorded only when no probe failed, so a doubtful count cannot mark a branch as having had
    // work.
    if (row.ahead > 0 && notes.empty()) {
      std::lock_guard lock(g_seen_mu);
      g_seen[seen_key] = {*entry.branch, tip};
    }
    auto branch_log = reflog_commits(repo, "refs/heads/" + *entry.branch);
    if (row.ahead > 0) {
      row.own_commits = true;
    } else {
      bool seen = false;
      {
        std::lock_guard lock(g_seen_mu);
        if (auto it = g_seen.find(seen_key); it != g_seen.end()) seen = it->second.first == *entry.branch;
      }
      // Creating a branch writes one reflog entry, so one entry means it has not moved and more
      // than one means it has. The remembered sighting covers a branch whose reflog is missing or
      // short.
      row.own_commits = seen || (branch_log && branch_log->size() > 1);
      if (row.own_commits && notes.empty()) {
        auto head_log = reflog_commits(folder, "HEAD");
        if (!branch_log || !head_log) {
          note(notes, "reflog: " + first_line(!branch_log ? branch_log.error() : head_log.error()));
        } else {
          std::vector<std::string> all = *branch_log;
          all.insert(all.end(), head_log->begin(), head_log->end());
          // The tip is added because the reflogs may lack it, for instance after they expired.
          all.push_back(tip);
          std::sort(all.begin(), all.end());
          all.erase(std::unique(all.begin(), all.end()), all.end());
          if (all.size() > kReflogMost) {
            note(notes, std::to_string(all.size()) + " commits in its reflogs, too many to check");
          } else if (auto out = any_outside(repo, all, {"refs/heads/" + base}); !out) {
            // Only the base is excluded here: the branch is level with it, so whatever lies
            // outside was dropped from the branch without being merged. A failed check leaves a
            // note and all_merged unset.
            note(notes, "merged check: " + first_line(out.error()));
          } else {
            row.all_merged = !*out;
          }
        }
      }
    }
  }
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    row.git_error = joined;
  }
  return row;
}

// Reads the worktrees in groups of eight threads: 17 worktrees run as 8, 8 and 1. A missing base
// branch or worktree list fails the whole reading, while trouble in one worktree stays in that
// row's git_error.
Result<Reading> read_rows(const fs::path& repo, const LiveContext& cx) {
  auto base = base_branch(repo);
  if (!base) return std::unexpected(base.error());
  auto listed = git::list_worktrees(repo);
  if (!listed) return std::unexpected(listed.error().message);
  const auto branches = branch_map(repo, *base);
  // The rows are sized before any thread starts, so each thread writes its own element without a
  // lock. Growing the vector while threads run would move the rows under them.
  Reading out{*base, std::vector<WorktreeRow>(listed->size())};
  for (std::size_t start = 0; start < listed->size(); start += kGroup) {
    const std::size_t end = std::min(listed->size(), start + kGroup);
    std::vector<std::jthread> group;
    for (std::size_t i = start; i < end; ++i)
      group.emplace_back([&, i] {
        out.rows[i] = read_row(repo, *base, (*listed)[i], i, cx, branches ? &*branches : nullptr);
      });
  }  // each group is joined before the next starts
  return out;
}

// Call this when a worktree is removed. Otherwise a new one at the same path with the same branch
// name would be credited with the old one's commits. The path must be spelled as git listed it,
// since the key is compared as plain text.
void forget_reading(const fs::path& repo, std::string_view path) {
  std::lock_guard lock(g_seen_mu);
  g_seen.erase(std::make_pair(repo.string(), std::string(path)));
}

}  // namespace rez::worktree_tidy

/*
 * Runs git status in its machine-readable form and turns the bytes into one GitStatus. Control
 * goes from status to run_status, which starts git and caps its output, then to parse_status,
 * which sorts the records into the change lists. Only after that does status add the stash count
 * and the unfinished operation, since parse_status leaves both at their defaults. The operation is
 * read from marker files in the git folder that dot_git_path finds, so it needs no further git
 * process.
 */
#include "repo/git/status.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::git {

namespace fs = std::filesystem;

// The JSON keys are spelled out apart from the members: renaming a member leaves the output alone,
// while changing a key string changes it for whoever reads the JSON.
const json::Record<GitStatusEntry>& GitStatusEntry::json_record() {
  static const auto r = json::record<GitStatusEntry>("GitStatusEntry", json::field("path", &GitStatusEntry::path),
                                                     json::field("origPath", &GitStatusEntry::orig_path),
                                                     json::field("code", &GitStatusEntry::code));
  return r;
}

const json::Record<GitStatus>& GitStatus::json_record() {
  static const auto r = json::record<GitStatus>(
      "GitStatus", json::field("branch", &GitStatus::branch), json::field("upstream", &GitStatus::upstream),
      json::field("ahead", &GitStatus::ahead), json::field("behind", &GitStatus::behind),
      json::field("state", &GitStatus::state), json::field("staged", &GitStatus::staged),
      json::field("unstaged", &GitStatus::unstaged), json::field("untracked", &GitStatus::untracked),
      json::field("conflicted", &GitStatus::conflicted), json::field("stashCount", &GitStatus::stash_count),
      json::field("truncated", &GitStatus::truncated));
  return r;
}

namespace {

// The first n-1 fields split at single spaces, the last keeping the rest.
std::vector<std::string_view> fields(std::string_view s, std::size_t n) {
  // Fewer than n pieces come back when the spaces run out, so callers compare the size with n.
  // With n = 3, "a b c d" gives "a", "b" and "c d", which is how a path with spaces stays whole.
  // The pieces are views into the caller's text.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const auto sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

// The whole text must be a number that fits: "12" gives 12, while "", "12x" and a value past 32
// bits give 0.
std::uint32_t count_of(std::string_view s) {
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One list at the cap is enough for true, even when the others still have room.
bool full(const GitStatus& st, std::initializer_list<const std::vector<GitStatusEntry>*> lists) {
  for (const auto* l : lists)
    if (l->size() >= kStatusListCap) return true;
  return false;
}

}  // namespace

void classify_status_entry(GitStatus& st, std::string_view xy, std::string path, std::optional<std::string> orig) {
  if (xy.size() != 2) return;
  // A dot means unchanged on that side, so "M." goes to staged only, ".M" to unstaged only and
  // "MM" to both. The path is copied here because the next line moves it away.
  if (xy[0] != '.') st.staged.push_back({path, orig, std::string(1, xy[0])});
  if (xy[1] != '.') st.unstaged.push_back({std::move(path), std::move(orig), std::string(1, xy[1])});
}

GitStatus parse_status(std::string_view out, bool cut) {
  GitStatus st;
  st.truncated = cut;
  std::vector<std::string_view> recs;
  // The bound is <= so that the empty text after a final NUL still becomes a record: "a\0" gives
  // "a" and "". Dropping the last record of a cut output relies on this, because a cut right after
  // a NUL then loses only the empty one.
  for (std::size_t at = 0; at <= out.size();) {
    const auto nul = out.find('\0', at);
    const auto end = nul == std::string_view::npos ? out.size() : nul;
    recs.push_back(out.substr(at, end - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  if (cut && !recs.empty()) recs.pop_back();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::string_view r = recs[i];
    if (r.empty() || r.size() == 1) continue;
    if (r.starts_with("# branch.head ")) {
      st.branch = std::string(text::trim(r.substr(14)));
    } else if (r.starts_with("# branch.upstream ")) {
      st.upstream = std::string(text::trim(r.substr(18)));
    } else if (r.starts_with("# branch.ab ")) {
      // The words carry their sign, as in "+2 -1", which gives ahead 2 and behind 1. Without an
      // upstream git prints no such record and both stay 0.
      std::istringstream words{std::string(r.substr(12))};
      std::string w;
      while (words >> w) {
        if (w.starts_with("+")) st.ahead = count_of(std::string_view(w).substr(1));
        if (w.starts_with("-")) st.behind = count_of(std::string_view(w).substr(1));
      }
    } else if (r.starts_with("1 ") || r.starts_with("2 ")) {
      const bool renamed = r[0] == '2';
      // The path comes last, after seven fields for an ordinary entry and eight for a renamed one,
      // which also has a similarity score. Only the count tells a whole record from a damaged one.
      auto f = fields(r.substr(2), renamed ? 9 : 8);
      if (f.size() != (renamed ? 9u : 8u)) continue;
      std::optional<std::string> orig;
      // With -z the old path is a record of its own right after the entry. It is taken before the
      // cap is checked, or the loop would go on to read that path as an entry. If the cut removed
      // it, the entry is kept without a source.
      if (renamed && i + 1 < recs.size()) orig = std::string(recs[++i]);
      if (full(st, {&st.staged, &st.unstaged})) {
        st.truncated = true;
        continue;
      }
      classify_status_entry(st, f[0], std::string(f.back()), std::move(orig));
    } else if (r.starts_with("u ")) {
      // An unmerged entry has nine fields before its path: the code, the submodule field, four
      // modes and three object names.
      auto f = fields(r.substr(2), 10);
      if (f.size() != 10) continue;
      if (full(st, {&st.conflicted})) {
        st.truncated = true;
        continue;
      }
      st.conflicted.push_back({std::string(f[9]), std::nullopt, std::string(f[0])});
    } else if (r.starts_with("? ")) {
      if (full(st, {&st.untracked})) {
        st.truncated = true;
        continue;
      }
      st.untracked.push_back({std::string(r.substr(2)), std::nullopt, "??"});
    }
  }
  return st;
}

Result<GitStatus> run_status(const fs::path& folder, const EnvPairs& env, std::chrono::milliseconds limit) {
  auto r = run(folder, {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z"}, limit, env);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail(masked(text::trim(text::lossy_utf8(r->stderr_bytes))));
  // The cut is made on raw bytes and may split a character or a record. That harms only the last
  // record, which parse_status drops when told of the cut.
  const bool cut = r->stdout_bytes.size() > kStatusBytesCap;
  std::string_view bytes(r->stdout_bytes);
  if (cut) bytes = bytes.substr(0, kStatusBytesCap);
  return parse_status(text::lossy_utf8(bytes), cut);
}

std::uint32_t stash_count(const fs::path& folder) {
  auto r = output(folder, {"stash", "list"});
  if (!r || !r->ok) return 0;
  std::uint32_t n = 0;
  std::istringstream lines(r->text);
  std::string line;
  while (std::getline(lines, line))
    if (!text::trim(line).empty()) ++n;
  return n;
}

Result<GitStatus> status(const fs::path& folder, const EnvPairs& env) {
  auto st = run_status(folder, env);
  if (!st) return st;
  // Both lookups happen after the status run and cannot fail it: a stash list that git refuses
  // counts as 0, and a folder without a git folder reads as "clean".
  st->stash_count = stash_count(folder);
  st->state = operation_in_progress(folder);
  return st;
}

std::optional<fs::path> dot_git_path(const fs::path& folder) {
  std::error_code ec;
  const fs::path dot = folder / ".git";
  // In a linked worktree or a submodule .git is a file with a "gitdir: " line, so anything but a
  // directory is read as text.
  if (fs::is_directory(dot, ec)) return dot;
  auto t = read_text(dot);
  if (!t) return std::nullopt;
  std::istringstream lines(*t);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("gitdir: ")) continue;
    fs::path p(std::string(text::trim(std::string_view(line).substr(8))));
    return p.is_absolute() ? p : folder / p;
  }
  return std::nullopt;
}

fs::path common_dir(const fs::path& git_dir) {
  // The file's relative path counts from the git folder: "../.." in /m/.git/worktrees/x leads to
  // /m/.git, though the joined path is returned unnormalised.
  auto t = read_text(git_dir / "commondir");
  if (!t) return git_dir;
  fs::path p(std::string(text::trim(*t)));
  return p.is_absolute() ? p : git_dir / p;
}

std::string operation_in_progress(const fs::path& folder) {
  auto dir = dot_git_path(folder);
  if (!dir) return "clean";
  std::error_code ec;
  if (fs::exists(*dir / "MERGE_HEAD", ec)) return "merging";
  // Rebase is tested before CHERRY_PICK_HEAD because git can leave that file behind while a rebase
  // is stopped, and the answer would then be "cherry-picking".
  if (fs::is_directory(*dir / "rebase-merge", ec) || fs::is_directory(*dir / "rebase-apply", ec)) return "rebasing";
  if (fs::exists(*dir / "CHERRY_PICK_HEAD", ec)) return "cherry-picking";
  if (fs::exists(*dir / "REVERT_HEAD", ec)) return "reverting";
  if (auto todo = read_text(*dir / "sequencer" / "todo"))
    return text::trim_start(*todo).starts_with("revert") ? "reverting" : "cherry-picking";
  return "clean";
}

}  // namespace rez::git

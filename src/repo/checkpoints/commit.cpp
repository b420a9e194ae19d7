#include "repo/checkpoints/commit.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "repo/git/status.hpp"
#include "repo/git/upkeep.hpp"
#include "service/logs/logs.hpp"

namespace rez::checkpoint {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kCheckpointGitLimit{60000};

namespace {

constexpr std::chrono::milliseconds kCheckpointGit = kCheckpointGitLimit;
constexpr std::chrono::milliseconds kCheckpointWrite{300000};

struct GitRun {
  bool ok = false;
  std::string out, err;
};

// Through the one git runner; a run that could not start is the error.
Result<GitRun, std::string> git_checkpoint(const fs::path& repo, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit = kCheckpointGit) {
  auto r = git::run(repo, args, limit);
  if (!r) return std::unexpected(r.error().message);
  return GitRun{r->success, std::move(r->stdout_bytes), git::masked(text::trim(text::lossy_utf8(r->stderr_bytes)))};
}

// A successful run's output, else "<label> failed: <git's words>".
Result<std::string, std::string> git_ok_checkpoint(const fs::path& repo, const std::vector<std::string>& args,
                                                   std::string_view label,
                                                   std::chrono::milliseconds limit = kCheckpointGit) {
  auto r = git_checkpoint(repo, args, limit);
  if (!r) return std::unexpected(r.error());
  if (!r->ok) return std::unexpected(std::string(label) + " failed: " + r->err);
  return std::move(r->out);
}

}  // namespace

std::vector<std::string> nul_split_checkpoint(std::string_view s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t end = s.find('\0', at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) out.emplace_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

namespace {

std::size_t chars_of(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t bytes = 0, seen = 0;
  while (bytes < s.size() && seen < n) {
    ++bytes;
    while (bytes < s.size() && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) ++bytes;
    ++seen;
  }
  return std::string(s.substr(0, bytes));
}

// Cut to `room` characters: its first room - 1, trailing blanks dropped, "…".
std::string fit_checkpoint(std::string text, std::size_t room) {
  if (chars_of(text) <= room) return text;
  std::string cut = first_chars(text, room - 1);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.pop_back();
  return cut + "\u2026";
}

std::size_t room_after(std::string_view prefix) {
  const auto used = static_cast<std::ptrdiff_t>(chars_of(prefix));
  return static_cast<std::size_t>(std::max<std::ptrdiff_t>(16, 72 - used));
}

bool selected(const std::optional<std::vector<std::string>>& sel, std::string_view path) {
  if (!sel) return true;
  return std::any_of(sel->begin(), sel->end(), [&](const std::string& s) {
    return path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/');
  });
}

// One lock per repository, never removed: checkpoints of one repository
// take turns, those of different ones run side by side.
std::shared_ptr<std::mutex> repo_lock(const fs::path& folder) {
  static std::mutex table_lock;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::canonical(folder, ec);
  if (ec) key = folder;
  std::lock_guard<std::mutex> hold(table_lock);
  auto& slot = table[key.string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Outcome failed_checkpoint(const fs::path& folder, std::string_view subject, std::string error,
                          std::vector<LeftOutFile> left_out = {}) {
  logs::warn("checkpoint", folder.string() + ": could not commit '" + std::string(subject) + "': " + error);
  Outcome o;
  o.error = std::move(error);
  o.left_out = std::move(left_out);
  return o;
}

// What the porcelain status says about the selection.
struct StatusRead {
  bool conflict = false, staged_in = false, changed_in = false, staged_out = false;
};

StatusRead read_status(std::string_view raw, const std::optional<std::vector<std::string>>& sel) {
  StatusRead s;
  const auto entries = nul_split_checkpoint(raw);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() < 3) continue;
    const char x = e[0], y = e[1];
    const std::string path = e.substr(3);
    bool in = selected(sel, path);
    if ((x == 'R' || x == 'C') && i + 1 < entries.size()) {
      const bool from_in = selected(sel, entries[++i]);
      if (in != from_in) {
        s.staged_out = true;
        continue;
      }
    }
    if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D')) {
      s.conflict = true;
    } else if (x == '?' && y == '?') {
      if (in) s.changed_in = true;
    } else if (in) {
      if (x != ' ') s.staged_in = true;
      if (y != ' ') s.changed_in = true;
    } else if (x != ' ') {
      s.staged_out = true;
    }
  }
  return s;
}

std::vector<std::string> with_paths(std::vector<std::string> head, const std::vector<std::string>& paths) {
  head.push_back("--");
  head.insert(head.end(), paths.begin(), paths.end());
  return head;
}

}  // namespace

bool never_committed(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(at, end - at);
    if (seg == "node_modules" || seg == ".venv" || seg == "vendor" || seg == ".env" || seg.starts_with(".env.") ||
        seg.ends_with(".pem") || seg.ends_with(".key"))
      return true;
    at = end + 1;
  }
  return false;
}

json::Value to_json(const Outcome& o) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  json::Array left;
  for (const auto& f : o.left_out) left.push_back(json::Value(f.path));
  json::Object out;
  out.push_back("committed", o.committed);
  out.push_back("sha", opt(o.sha));
  out.push_back("skipped", opt(o.skipped));
  out.push_back("skippedBecause", opt(o.because));
  out.push_back("leftOut", json::Value(std::move(left)));
  out.push_back("push", o.push);
  out.push_back("error", opt(o.error));
  return json::Value(std::move(out));
}

Outcome skipped(std::string code, std::string sentence) {
  Outcome o;
  o.skipped = std::move(code);
  o.because = std::move(sentence);
  return o;
}

std::string_view blocker_sentence(std::string_view code) {
  if (code == "detached-head") return "HEAD is not on a branch";
  if (code == "conflicts") return "there are unresolved conflicts";
  if (code == "partial-staging") return "some changes are staged and others are not, so a commit is being put together by hand";
  if (code == "nothing-to-commit") return "nothing changed";
  if (code == "merge-in-progress") return "a merge is in progress";
  if (code == "rebase-in-progress") return "a rebase is in progress";
  if (code == "cherry-pick-in-progress") return "a cherry-pick is in progress";
  return "a revert is in progress";
}

namespace {

std::optional<std::string> operation_in_progress_at(const fs::path& git_dir) {
  std::error_code ec;
  if (fs::exists(git_dir / "MERGE_HEAD", ec)) return "merge-in-progress";
  if (fs::exists(git_dir / "rebase-merge", ec) || fs::exists(git_dir / "rebase-apply", ec)) return "rebase-in-progress";
  if (fs::exists(git_dir / "CHERRY_PICK_HEAD", ec)) return "cherry-pick-in-progress";
  if (fs::exists(git_dir / "REVERT_HEAD", ec)) return "revert-in-progress";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> operation_in_progress(const fs::path& repo) {
  auto dir = git::run(repo, {"rev-parse", "--absolute-git-dir"}, kCheckpointGit);
  return operation_in_progress_at(dir && dir->success ? fs::path(std::string(text::trim(dir->stdout_bytes)))
                                                      : repo / ".git");
}

std::string task_subject(std::string_view id, std::string_view summary) {
  const std::string prefix = "task " + std::string(text::trim(id)) + ": ";
  std::string joined;
  std::size_t at = 0;
  while (at < summary.size()) {
    while (at < summary.size() && std::isspace(static_cast<unsigned char>(summary[at]))) ++at;
    std::size_t end = at;
    while (end < summary.size() && !std::isspace(static_cast<unsigned char>(summary[end]))) ++end;
    if (end > at) {
      if (!joined.empty()) joined += ' ';
      joined += summary.substr(at, end - at);
    }
    at = end;
  }
  if (joined.empty()) return prefix + "done";
  return prefix + fit_checkpoint(std::move(joined), room_after(prefix));
}

std::string build_subject(std::string_view first, std::optional<std::string_view> second) {
  std::string out = "build " + std::string(text::trim(first));
  if (second && !text::trim(*second).empty()) out += " / " + std::string(text::trim(*second));
  return out + ": done";
}

Subject workflow_subject(std::string_view name, std::string_view conclusion, const std::optional<std::string>& msg) {
  std::string prefix = "wf:" + std::string(text::trim(name));
  if (conclusion != "success") prefix += " [" + std::string(conclusion) + "]";
  prefix += ": ";
  const std::size_t room = room_after(prefix);
  const std::string trimmed = msg ? std::string(text::trim(*msg)) : std::string();
  std::string title;
  std::size_t non_blank = 0;
  std::size_t at = 0;
  while (at < trimmed.size()) {
    std::size_t end = trimmed.find('\n', at);
    if (end == std::string::npos) end = trimmed.size();
    const std::string_view line = text::trim(std::string_view(trimmed).substr(at, end - at));
    if (!line.empty()) {
      if (non_blank++ == 0) title = std::string(line);
    }
    at = end + 1;
  }
  if (title.empty()) title = "completed";
  Subject s{prefix + fit_checkpoint(title, room), std::nullopt};
  if (!trimmed.empty() && (non_blank > 1 || chars_of(trimmed) > room))
    s.body = chars_of(trimmed) > 2000 ? first_chars(trimmed, 2000) + "\u2026" : trimmed;
  return s;
}

std::optional<std::string> normalise_path(std::string_view raw) {
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.starts_with("./")) p = p.substr(2);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p.size() > 256 || p.front() == '/' || p.find(':') != std::string::npos) return std::nullopt;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    const std::string_view seg = std::string_view(p).substr(at, end - at);
    if (seg.empty() || seg == "." || seg == ".." || seg == ".git") return std::nullopt;
    at = end + 1;
  }
  return p;
}

std::vector<std::string> select_task_files(const fs::path& repo, const std::vector<std::string>& candidates,
                                           const std::vector<std::string>& scope) {
  std::error_code ec;
  const fs::path canon = fs::canonical(repo, ec);
  const std::string given = repo.string() + "/";
  const std::string canonical = ec ? std::string() : canon.string() + "/";
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    std::string p(text::trim(c));
    if (p.empty() || p.find('\n') != std::string::npos || p.find('\r') != std::string::npos) continue;
    if (p.starts_with(given)) p = p.substr(given.size());
    else if (!canonical.empty() && p.starts_with(canonical)) p = p.substr(canonical.size());
    auto norm = normalise_path(p);
    if (!norm) continue;
    const bool in_scope = scope.empty() || std::any_of(scope.begin(), scope.end(), [&](const std::string& s) {
                            return *norm == s || norm->starts_with(s + "/");
                          });
    if (!in_scope || std::find(out.begin(), out.end(), *norm) != out.end()) continue;
    const fs::path at = repo / *norm;
    if (fs::is_directory(fs::symlink_status(at, ec))) continue;
    out.push_back(std::move(*norm));
  }
  return out;
}

std::string message(std::string_view subject, const std::optional<std::string>& body,
                    const std::vector<std::pair<std::string, std::string>>& trailers) {
  std::string out(text::trim(subject));
  if (body && !text::trim(*body).empty()) out += "\n\n" + std::string(text::trim(*body));
  std::string lines;
  for (const auto& [k, v] : trailers) {
    std::string key(text::trim(k)), value(text::trim(v));
    if (key.empty() || value.empty()) continue;
    std::replace(value.begin(), value.end(), '\n', ' ');
    std::replace(value.begin(), value.end(), '\r', ' ');
    lines += (lines.empty() ? "" : "\n") + key + ": " + value;
  }
  if (!lines.empty()) out += "\n\n" + lines;
  return out;
}

namespace {

// One line of `git diff --cached --raw -z`: the staged blob (empty for a
// deletion or a file git has no blob for) and its path.
struct StagedEntry {
  std::string id;
  std::string path;
};

std::vector<StagedEntry> staged_entries(std::string_view raw) {
  const auto parts = nul_split_checkpoint(raw);
  std::vector<StagedEntry> entries;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string_view line = parts[i];
    if (line.starts_with(':')) line.remove_prefix(1);
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
      std::size_t end = line.find(' ', at);
      if (end == std::string_view::npos) end = line.size();
      fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    const bool sized = fields.size() == 5 && !fields[4].starts_with('D') &&
                       fields[3].find_first_not_of('0') != std::string_view::npos;
    entries.push_back({sized ? std::string(fields[3]) : std::string(), parts[i + 1]});
  }
  return entries;
}

Result<std::vector<LeftOutFile>> unstage_oversize_of(const fs::path& folder, bool head_exists, std::uint64_t limit,
                                                     const std::vector<StagedEntry>& staged) {
  std::vector<std::pair<std::string, std::string>> entries;  // (id, path)
  for (const auto& e : staged)
    if (!e.id.empty()) entries.emplace_back(e.id, e.path);
  std::vector<LeftOutFile> out;
  if (entries.empty()) return out;
  std::string ids;
  for (const auto& e : entries) ids += e.first + "\n";
  auto sized = git::run_fed(folder, {"cat-file", "--batch-check=%(objectsize)"}, kCheckpointGit, std::move(ids));
  if (!sized) return fail(sized.error().message);
  if (!sized->success) return fail("git cat-file could not size the staged files");
  std::vector<std::string> sizes;
  for (std::size_t at = 0; at < sized->stdout_bytes.size();) {
    std::size_t end = sized->stdout_bytes.find('\n', at);
    if (end == std::string::npos) end = sized->stdout_bytes.size();
    if (end > at) sizes.push_back(sized->stdout_bytes.substr(at, end - at));
    at = end + 1;
  }
  if (sizes.size() != entries.size())
    return fail("git cat-file answered for a different number of files than were asked");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint64_t n = 0;
    try {
      n = std::stoull(sizes[i]);
    } catch (...) {
      continue;
    }
    if (n > limit) out.push_back({entries[i].second, n});
  }
  if (out.empty()) return out;
  std::vector<std::string> paths;
  for (const auto& f : out) paths.push_back(f.path);
  auto back = head_exists ? with_paths({"--literal-pathspecs", "reset", "-q", "HEAD"}, paths)
                          : with_paths({"--literal-pathspecs", "rm", "--cached", "-q", "-f"}, paths);
  if (auto ok = git_ok_checkpoint(folder, back, "git reset", kCheckpointWrite); !ok) return fail(ok.error());
  return out;
}

}  // namespace

Result<std::vector<LeftOutFile>> unstage_oversize(const fs::path& folder, bool head_exists, std::uint64_t limit) {
  auto raw = git_ok_checkpoint(folder, {"diff", "--cached", "--raw", "--no-abbrev", "--no-renames", "-z"}, "git diff",
                               kCheckpointWrite);
  if (!raw) return fail(raw.error());
  return unstage_oversize_of(folder, head_exists, limit, staged_entries(*raw));
}

namespace {

// What a checkpoint reads of the repository before it looks at any file:
// the git folder, the exclude file, whether HEAD names a commit and whether
// it is on a branch. One run; a repository git cannot answer for is read
// the long way, each on its own.
struct RepoState {
  fs::path git_dir;
  std::optional<fs::path> exclude_file;
  bool head = false;
  bool detached = false;
};

Result<RepoState, std::string> repo_state(const fs::path& folder) {
  auto r = git_checkpoint(folder, {"rev-parse", "--absolute-git-dir", "--git-path", "info/exclude",
                                   "--symbolic-full-name", "--verify", "-q", "HEAD"});
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r->out.size();) {
    std::size_t end = r->out.find('\n', at);
    if (end == std::string::npos) end = r->out.size();
    lines.emplace_back(text::trim(std::string_view(r->out).substr(at, end - at)));
    at = end + 1;
  }
  RepoState s;
  // Two lines and a failure: HEAD names no commit yet; three and success:
  // its full name, "HEAD" itself when detached.
  if (lines.size() >= 2 && !lines[0].empty() && !lines[1].empty() && (r->ok ? lines.size() == 3 : lines.size() == 2)) {
    s.git_dir = lines[0];
    const fs::path p(lines[1]);
    s.exclude_file = p.is_absolute() ? p : folder / p;
    s.head = r->ok;
    s.detached = r->ok && !lines[2].starts_with("refs/heads/");
    return s;
  }
  auto dir = git::run(folder, {"rev-parse", "--absolute-git-dir"}, kCheckpointGit);
  s.git_dir = dir && dir->success ? fs::path(std::string(text::trim(dir->stdout_bytes))) : folder / ".git";
  s.exclude_file = git::exclude_path(folder);
  auto head = git_checkpoint(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!head) return std::unexpected(head.error());
  s.head = head->ok;
  if (s.head) {
    auto branch = git_checkpoint(folder, {"branch", "--show-current"});
    if (!branch) return std::unexpected(branch.error());
    s.detached = !branch->ok || text::trim(branch->out).empty();
  }
  return s;
}

}  // namespace

Outcome commit(const fs::path& folder, const Request& req) {
  const std::string subject(text::trim(req.subject));
  if (subject.empty()) {
    Outcome o;
    o.error = "the checkpoint's subject is empty";
    return o;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / ".git", ec))) {
    Outcome o;
    o.error = folder.string() + " is not a git repository";
    return o;
  }
  auto lock = repo_lock(folder);
  std::lock_guard<std::mutex> hold(*lock);
  auto fail = [&](std::string why, std::vector<LeftOutFile> left = {}) {
    return failed_checkpoint(folder, subject, std::move(why), std::move(left));
  };
  auto skip = [](const std::string& code) { return skipped(code, std::string(blocker_sentence(code))); };
  auto state = repo_state(folder);
  if (!state) return fail(state.error());
  if (auto busy = operation_in_progress_at(state->git_dir)) return skip(*busy);
  if (state->head && state->detached) return skip("detached-head");

  // The selection: given paths git can commit (there, or tracked) and does
  // not ignore.
  std::optional<std::vector<std::string>> sel;
  if (req.paths && !req.paths->empty()) {
    std::vector<std::string> wanted;
    std::unordered_set<std::string> seen;
    for (const auto& raw : *req.paths) {
      auto p = normalise_path(raw);
      if (!p) return fail("'" + raw + "' is not a path inside the repository");
      if (!seen.insert(*p).second) continue;
      const bool there = fs::exists(fs::symlink_status(folder / *p, ec));
      bool tracked = there;
      if (!there) {
        auto ls = git_checkpoint(folder, {"--literal-pathspecs", "ls-files", "--", *p});
        tracked = ls && ls->ok && !text::trim(ls->out).empty();
      }
      if (tracked) wanted.push_back(std::move(*p));
    }
    // What git ignores, asked once for them all: a task with a thousand
    // files would be a thousand git runs otherwise.
    std::unordered_set<std::string> ignored;
    if (!wanted.empty()) {
      std::string fed;
      for (const auto& p : wanted) fed.append(p).push_back('\0');
      auto r = git::run_fed(folder, {"check-ignore", "-z", "--stdin"}, kCheckpointGit, std::move(fed));
      if (!r) return fail(r.error().message);
      for (auto& name : nul_split_checkpoint(r->stdout_bytes)) ignored.insert(std::move(name));
    }
    sel.emplace();
    for (auto& p : wanted)
      if (!ignored.contains(p)) sel->push_back(std::move(p));
    if (sel->empty()) return skip("nothing-to-commit");
  }

  if (state->exclude_file) git::add_excludes_to(*state->exclude_file, git::checkpoint_excludes());
  std::vector<std::string> status = {"status", "--porcelain=v1", "-z"};
  if (sel) status.push_back("-uall");
  auto st = git_ok_checkpoint(folder, status, "git status");
  if (!st) return fail(st.error());
  const StatusRead before = read_status(*st, sel);
  if (before.conflict) return skip("conflicts");
  if (before.staged_in && (before.changed_in || before.staged_out)) return skip("partial-staging");
  if (!before.staged_in && before.staged_out) return skip("partial-staging");
  if (!before.staged_in && !before.changed_in) return skip("nothing-to-commit");

  // Staging: embedded repositories git names are taken out and excluded,
  // and the add tried again (at most three adds).
  std::vector<LeftOutFile> left_out;
  for (int tries = 1;; ++tries) {
    auto add = sel ? git_checkpoint(folder, with_paths({"--literal-pathspecs", "add", "-A"}, *sel), kCheckpointWrite)
                   : git_checkpoint(folder, {"add", "-A"}, kCheckpointWrite);
    if (!add) return fail(add.error());
    auto embedded = git::embedded_repos(add->out + "\n" + add->err);
    if (!embedded.empty()) {
      (void)git_checkpoint(folder, with_paths({"--literal-pathspecs", "rm", "--cached", "-q", "-f", "--ignore-unmatch"},
                                              embedded));
      std::vector<std::string> lines;
      for (const auto& e : embedded) lines.push_back("/" + e + "/");
      git::add_excludes(folder, lines);
    }
    if (add->ok) break;
    if (embedded.empty() || tries >= 3) return fail("git add failed: " + add->err);
  }
  // Secrets and dependency folders tracked or staged by hand stay out too;
  // what is staged is read once, and what the resets below take out is
  // taken out of it.
  auto raw = git_ok_checkpoint(folder, {"diff", "--cached", "--raw", "--no-abbrev", "--no-renames", "-z"}, "git diff",
                               kCheckpointWrite);
  if (!raw) return fail(raw.error());
  auto staged = staged_entries(*raw);
  std::vector<std::string> secret;
  for (const auto& e : staged)
    if (never_committed(e.path)) secret.push_back(e.path);
  if (!secret.empty()) {
    auto back = state->head ? with_paths({"--literal-pathspecs", "reset", "-q", "HEAD"}, secret)
                         : with_paths({"--literal-pathspecs", "rm", "--cached", "-q", "-f"}, secret);
    if (auto ok = git_ok_checkpoint(folder, back, "git reset"); !ok) return fail(ok.error());
    std::erase_if(staged, [](const StagedEntry& e) { return never_committed(e.path); });
    for (auto& s : secret) left_out.push_back({std::move(s), 0});
  }
  auto big = unstage_oversize_of(folder, state->head, req.size_limit, staged);
  if (!big) return fail(big.error().message, std::move(left_out));
  const std::size_t first_big = left_out.size();
  left_out.insert(left_out.end(), big->begin(), big->end());

  std::unordered_set<std::string> taken_out;
  for (const auto& b : *big) taken_out.insert(b.path);
  std::vector<std::string> files;
  for (auto& e : staged)
    if (!taken_out.contains(e.path)) files.push_back(std::move(e.path));
  if (sel && std::any_of(files.begin(), files.end(), [&](const std::string& f) { return !selected(sel, f); })) {
    if (!before.staged_in)
      (void)git_checkpoint(folder, state->head ? with_paths({"--literal-pathspecs", "reset", "-q", "HEAD"}, *sel)
                                            : with_paths({"--literal-pathspecs", "rm", "--cached", "-q", "-f",
                                                          "--ignore-unmatch"},
                                                         *sel));
    return skip("partial-staging");
  }
  if (files.empty()) {
    if (first_big == left_out.size()) {
      Outcome o = skip("nothing-to-commit");
      o.left_out = std::move(left_out);
      return o;
    }
    std::string named;
    const std::size_t count = left_out.size() - first_big;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, count); ++i)
      named += (i ? ", " : "") + left_out[first_big + i].path;
    if (count > 3) named += ", and " + std::to_string(count - 3) + " more";
    Outcome o = skipped("only-oversize-files",
                        "the only changes are files over Ruz Irazuzaru' size limit, which stay out of the commit: " +
                            named);
    o.left_out = std::move(left_out);
    return o;
  }

  std::vector<std::string> args = {"-c", "commit.gpgsign=false"};
  for (auto& a : git::fallback_identity(folder)) args.push_back(std::move(a));
  args.insert(args.end(), {"commit", "-q", "--no-verify", "-m", message(subject, req.body, req.trailers)});
  auto made = git_checkpoint(folder, args, kCheckpointWrite);
  if (!made) return fail(made.error(), std::move(left_out));
  if (!made->ok)
    return fail(made->err.empty() ? std::string(text::trim(made->out)) : made->err, std::move(left_out));
  auto sha = git_ok_checkpoint(folder, {"rev-parse", "HEAD"}, "git rev-parse");
  if (!sha) return fail(sha.error(), std::move(left_out));
  Outcome o;
  o.committed = true;
  o.sha = std::string(text::trim(*sha));
  o.files = files.size();
  o.left_out = std::move(left_out);
  return o;
}

bool is_tracked(const fs::path& folder, std::string_view path) {
  auto r = git::output(folder, {"ls-files", "--", std::string(path)});
  return r && r->ok && !text::trim(r->text).empty();
}

}  // namespace rez::checkpoint

namespace rez::guards {

namespace fs = std::filesystem;

Status checkpoint_commit(const fs::path& folder, std::string_view message,
                         const std::optional<std::vector<std::string>>& paths, std::uint64_t max_staged_bytes) {
  if (auto busy = checkpoint::operation_in_progress(folder))
    return fail("no checkpoint: " + std::string(checkpoint::blocker_sentence(*busy)));
  // A staged file over the limit refuses the whole checkpoint here: the
  // library's commits are all or nothing.
  auto staged = git::run(folder, {"diff", "--cached", "--name-only", "-z", "--diff-filter=d"}, checkpoint::kCheckpointGitLimit);
  if (!staged) return fail(staged.error().message);
  for (const auto& name : checkpoint::nul_split_checkpoint(staged->stdout_bytes)) {
    std::error_code ec;
    const auto size = fs::file_size(folder / name, ec);
    if (!ec && size > max_staged_bytes)
      return fail("no checkpoint: " + name + " is larger than " + std::to_string(max_staged_bytes) + " bytes");
  }
  checkpoint::Request req;
  req.subject = std::string(message);
  req.size_limit = max_staged_bytes;
  if (paths) req.paths = *paths;
  const auto out = checkpoint::commit(folder, req);
  if (out.error) return fail(*out.error);
  if (out.skipped && *out.skipped != "nothing-to-commit") return fail("no checkpoint: " + *out.because);
  return {};
}

}  // namespace rez::guards

#include "project/collections/task_checkpoint.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_list_change.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/collections/collections.hpp"

namespace rez::tasks {

namespace {

constexpr unsigned kGitSeconds = 60;

json::Value outcome(bool committed, std::optional<std::string> sha, std::optional<std::string> skipped,
                    std::optional<std::string> because, std::vector<std::string> left_out, std::string push,
                    std::optional<std::string> error) {
  auto opt = [](std::optional<std::string>& s) { return s ? json::Value(std::move(*s)) : json::Value(); };
  json::Array left;
  for (auto& p : left_out) left.push_back(json::Value(std::move(p)));
  json::Object o;
  o.push_back("committed", committed);
  o.push_back("sha", opt(sha));
  o.push_back("skipped", opt(skipped));
  o.push_back("skippedBecause", opt(because));
  o.push_back("leftOut", json::Value(std::move(left)));
  o.push_back("push", std::move(push));
  o.push_back("error", opt(error));
  return json::Value(std::move(o));
}

json::Value skip(std::string kind, std::string because, std::string push = "none") {
  return outcome(false, std::nullopt, std::move(kind), std::move(because), {}, std::move(push), std::nullopt);
}

// Through the one git runner: reads run no program of the repository's own
// configuration, and nothing waits for a person.
Result<std::string, std::string> git_in(const fs::path& repo, std::vector<std::string> args, std::string_view label) {
  auto r = git::run(repo, args, std::chrono::seconds(kGitSeconds));
  if (!r) return std::unexpected(std::move(r.error().message));
  if (!r->success)
    return std::unexpected(std::string(label) + " failed: " + git::masked(text::trim(text::lossy_utf8(r->stderr_bytes))));
  return std::move(r->stdout_bytes);
}

// Paths never committed on the person's behalf: secrets and dependency folders.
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

}  // namespace

std::string task_commit_message(std::string_view id, std::string_view title) {
  const std::string prefix = "task " + std::string(text::trim(id)) + ": ";
  std::string joined;
  std::size_t at = 0;
  const std::string t(title);
  while (at < t.size()) {
    while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
    std::size_t end = at;
    while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
    if (end > at) {
      if (!joined.empty()) joined += ' ';
      joined += t.substr(at, end - at);
    }
    at = end;
  }
  if (joined.empty()) return prefix + "done";
  auto chars = [](std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  const std::size_t room = std::max<std::ptrdiff_t>(16, 72 - static_cast<std::ptrdiff_t>(chars(prefix)));
  if (chars(joined) <= room) return prefix + joined;
  // Cut to room - 1 characters, trailing white space dropped, then "…".
  std::size_t bytes = 0, n = 0;
  while (bytes < joined.size() && n < room - 1) {
    ++bytes;
    while (bytes < joined.size() && (static_cast<unsigned char>(joined[bytes]) & 0xC0) == 0x80) ++bytes;
    ++n;
  }
  std::string cut = joined.substr(0, bytes);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return prefix + cut + "…";
}

std::vector<std::string> task_file_paths(const fs::path& repo, const std::vector<v2_tasks::Evidence>& evidence,
                                         const std::vector<std::string>& scope) {
  std::vector<std::string> out;
  const std::string base = repo.string() + "/";
  for (const auto& e : evidence) {
    if (e.kind == "commit" || e.kind == "check" || e.kind == "url") continue;
    std::string p(text::trim(e.ref));
    if (p.empty() || p.find('\n') != std::string::npos || p.find('\r') != std::string::npos) continue;
    if (p.starts_with(base)) p = p.substr(base.size());
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.starts_with("./")) p = p.substr(2);
    if (p.empty() || p.size() > 256 || p.front() == '/' || p.find(':') != std::string::npos) continue;
    bool bad = false;
    std::size_t at = 0;
    while (at <= p.size()) {
      std::size_t end = p.find('/', at);
      if (end == std::string::npos) end = p.size();
      const std::string seg = p.substr(at, end - at);
      if (seg.empty() || seg == "." || seg == ".." || seg == ".git") bad = true;
      at = end + 1;
    }
    if (bad) continue;
    const bool in_scope = scope.empty() || std::any_of(scope.begin(), scope.end(), [&](const std::string& s) {
                            return p == s || p.starts_with(s + "/");
                          });
    if (!in_scope || std::find(out.begin(), out.end(), p) != out.end()) continue;
    std::error_code ec;
    if (fs::is_directory(repo / p, ec)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

std::size_t chars_checkpoint(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first n characters of s.
std::string prefix_chars_checkpoint(std::string_view s, std::size_t n) {
  std::size_t bytes = 0, seen = 0;
  while (bytes < s.size() && seen < n) {
    ++bytes;
    while (bytes < s.size() && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) ++bytes;
    ++seen;
  }
  return std::string(s.substr(0, bytes));
}

// What git is asked to commit for the checkpoint: the paths, or the whole
// tree; files it must never commit go to left_out. None: a skip answer.
struct CheckpointPaths {
  std::vector<std::string> paths;
  bool whole_tree = false;
};

json::Value commit_paths_checkpoint(const fs::path& repo, const CheckpointPaths& chosen, std::vector<std::string> left_out,
                                    const CheckpointMessage& message) {
  auto failed = [&](const std::string& why) {
    return outcome(false, std::nullopt, std::nullopt, std::nullopt, std::move(left_out), "none",
                   "the checkpoint task failed: " + why);
  };
  std::vector<std::string> pathspec = {"--"};
  pathspec.insert(pathspec.end(), chosen.paths.begin(), chosen.paths.end());
  std::vector<std::string> add = {"add", "-A"};
  add.insert(add.end(), pathspec.begin(), pathspec.end());
  if (auto ok = git_in(repo, add, "git add"); !ok) return failed(ok.error());
  if (chosen.whole_tree) {
    // Staged files the person's behalf never covers are taken out again.
    auto staged = git_in(repo, {"diff", "--cached", "--name-only", "-z"}, "git diff");
    if (!staged) return failed(staged.error());
    std::vector<std::string> back = {"reset", "-q", "--"};
    for (std::size_t at = 0; at < staged->size();) {
      std::size_t end = staged->find('\0', at);
      if (end == std::string::npos) end = staged->size();
      std::string name = staged->substr(at, end - at);
      if (!name.empty() && never_committed(name)) {
        back.push_back(name);
        left_out.push_back(std::move(name));
      }
      at = end + 1;
    }
    if (back.size() > 3)
      if (auto ok = git_in(repo, back, "git reset"); !ok) return failed(ok.error());
  }
  std::vector<std::string> diff = {"diff", "--cached", "--quiet"};
  if (!chosen.whole_tree) diff.insert(diff.end(), pathspec.begin(), pathspec.end());
  if (git_in(repo, diff, "git diff"))
    return outcome(false, std::nullopt, std::string("nothing-to-commit"),
                   std::string(chosen.whole_tree ? "there are no changes to commit"
                                                 : "the task's files have no changes to commit"),
                   std::move(left_out), "none", std::nullopt);
  // A repository without an identity of its own commits as the service; a
  // configured one is kept.
  std::vector<std::string> commit = git::fallback_identity(repo);
  commit.insert(commit.end(), {"commit", "--quiet", "--no-verify", "-m", message.subject});
  if (message.body) commit.insert(commit.end(), {"-m", *message.body});
  if (message.ref) commit.insert(commit.end(), {"-m", "Mossgate-Ref: " + *message.ref});
  if (!chosen.whole_tree) {
    commit.push_back("--only");
    commit.insert(commit.end(), pathspec.begin(), pathspec.end());
  }
  if (auto ok = git_in(repo, commit, "git commit"); !ok) return failed(ok.error());
  auto sha = git_in(repo, {"rev-parse", "HEAD"}, "git rev-parse");
  if (!sha) return failed(sha.error());
  // "none" says there is no commit to push. This build links no repository
  // to a cloud repository, so a new commit stays here: "local".
  return outcome(true, std::string(text::trim(*sha)), std::nullopt, std::nullopt, std::move(left_out), "local",
                 std::nullopt);
}

}  // namespace

CheckpointMessage node_commit_message(std::string_view node_id, std::string_view outcome_word,
                                      const std::optional<std::string>& summary) {
  std::string prefix = "wf:" + std::string(text::trim(node_id));
  if (outcome_word != "success") prefix += " [" + std::string(outcome_word) + "]";
  prefix += ": ";
  const std::string trimmed = summary ? std::string(text::trim(*summary)) : std::string();
  std::string title = "completed";
  std::size_t non_blank = 0;
  if (!trimmed.empty()) {
    title = std::string(text::trim(std::string_view(trimmed).substr(0, trimmed.find('\n'))));
    std::size_t at = 0;
    while (at <= trimmed.size()) {
      std::size_t end = trimmed.find('\n', at);
      if (end == std::string::npos) end = trimmed.size();
      if (!text::trim(std::string_view(trimmed).substr(at, end - at)).empty()) ++non_blank;
      at = end + 1;
    }
  }
  const std::ptrdiff_t room = 72 - static_cast<std::ptrdiff_t>(chars_checkpoint(prefix));
  const std::size_t budget = static_cast<std::size_t>(std::max<std::ptrdiff_t>(16, std::max<std::ptrdiff_t>(0, room)));
  if (chars_checkpoint(title) > budget) {
    title = prefix_chars_checkpoint(title, budget - 1);
    while (!title.empty() && (title.back() == ' ' || title.back() == '\t')) title.pop_back();
    title += "\u2026";
  }
  CheckpointMessage m;
  m.subject = prefix + title;
  if (!trimmed.empty() && (non_blank > 1 || chars_checkpoint(trimmed) > budget))
    m.body = chars_checkpoint(trimmed) > 2000 ? prefix_chars_checkpoint(trimmed, 2000) + "\u2026" : trimmed;
  return m;
}

// The operation a repository is in the middle of, as the commit guard names
// it (its kind and sentence): a commit made then would take the half-done
// operation's state with it, so none is made.
std::optional<std::pair<std::string, std::string>> operation_in_progress(const fs::path& folder) {
  auto dir = git_in(folder, {"rev-parse", "--absolute-git-dir"}, "git rev-parse");
  const fs::path git_dir = dir ? fs::path(std::string(text::trim(*dir))) : folder / ".git";
  std::error_code ec;
  if (fs::exists(git_dir / "MERGE_HEAD", ec)) return std::pair{"merge-in-progress", "a merge is in progress"};
  if (fs::exists(git_dir / "rebase-merge", ec) || fs::exists(git_dir / "rebase-apply", ec))
    return std::pair{"rebase-in-progress", "a rebase is in progress"};
  if (fs::exists(git_dir / "CHERRY_PICK_HEAD", ec))
    return std::pair{"cherry-pick-in-progress", "a cherry-pick is in progress"};
  if (fs::exists(git_dir / "REVERT_HEAD", ec)) return std::pair{"revert-in-progress", "a revert is in progress"};
  return std::nullopt;
}

json::Value run_checkpoint(const fs::path& root, std::string_view pid, const CheckpointMessage& message,
                           const std::optional<std::vector<v2_tasks::Evidence>>& evidence) {
  auto p = project::get(root, pid);
  if (!p) return skip("no-project", p.error().message);
  if (p->meta.auto_commit && *p->meta.auto_commit == "off")
    return skip("auto-commit-off", "this project's auto-commit is off", "off");
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, pid);
  if (!repo) return skip("no-repository", "this project has no code repository");
  if (auto busy = operation_in_progress(*repo)) return skip(busy->first, busy->second);
  std::vector<std::string> left_out;
  CheckpointPaths chosen;
  if (!evidence) {
    chosen.paths = p->meta.scope;
    chosen.whole_tree = chosen.paths.empty();
  } else {
    for (auto& f : task_file_paths(*repo, *evidence, p->meta.scope))
      (never_committed(f) ? left_out : chosen.paths).push_back(std::move(f));
    // Only paths git can commit: files there, or tracked files now gone.
    std::erase_if(chosen.paths, [&](const std::string& f) {
      std::error_code ec;
      if (fs::exists(fs::path(*repo) / f, ec)) return false;
      return !git_in(*repo, {"ls-files", "--error-unmatch", "--", f}, "git ls-files");
    });
    if (chosen.paths.empty())
      return outcome(false, std::nullopt, std::string("no-task-files"),
                     std::string("nothing was committed: the task names no files of its own (add file evidence or "
                                 "attach a repo path), and marking a task done never commits work that is not its "
                                 "own; a turn or build checkpoint still records the work"),
                     std::move(left_out), "none", std::nullopt);
  }
  return commit_paths_checkpoint(*repo, chosen, std::move(left_out), message);
}

json::Value step(const fs::path& root, std::string_view pid, const CheckpointMessage& message) {
  return run_checkpoint(root, pid, message, std::nullopt);
}

json::Value step_checkpoint(const fs::path& root, std::string_view pid, std::string_view task_id,
                            std::string_view title) {
  std::vector<v2_tasks::Evidence> evidence;
  if (auto tasks = collections::load_tasks_cached(root, pid))
    for (const auto& t : **tasks)
      if (t->task.id == task_id || (t->task.block_id && *t->task.block_id == task_id)) {
        evidence = t->task.evidence;
        break;
      }
  auto result = run_checkpoint(root, pid, CheckpointMessage{task_commit_message(task_id, title), {}, {}}, evidence);
  const json::Value* committed = result.find("committed");
  const json::Value* sha = result.find("sha");
  if (!committed || !committed->is_bool() || !committed->as_bool() || !sha || !sha->is_string()) return result;
  const std::string id = sha->as_string();
  // The commit becomes the task's evidence; a failure to record it is dropped.
  (void)change_raw(root, pid, [&](TaskList& list) -> Result<bool, std::string> {
    for (auto& t : list.tasks)
      if (t.id == task_id) {
        t.evidence.push_back(v2_tasks::Evidence{"commit", id, std::nullopt, collections::now_rfc3339_micros()});
        return true;
      }
    return false;
  });
  return result;
}

}  // namespace rez::tasks

namespace rez::guards {

namespace fs = std::filesystem;

Status checkpoint_commit(const fs::path& folder, std::string_view message,
                         const std::optional<std::vector<std::string>>& paths, std::uint64_t max_staged_bytes) {
  if (auto busy = tasks::operation_in_progress(folder)) return fail("no checkpoint: " + busy->second);
  tasks::CheckpointPaths chosen;
  if (paths) chosen.paths = *paths;
  chosen.whole_tree = !paths;
  std::vector<std::string> add = {"add", "-A", "--"};
  add.insert(add.end(), chosen.paths.begin(), chosen.paths.end());
  if (auto ok = tasks::git_in(folder, add, "git add"); !ok) return fail(ok.error());
  auto staged = tasks::git_in(folder, {"diff", "--cached", "--name-only", "-z", "--diff-filter=d"}, "git diff");
  if (!staged) return fail(staged.error());
  for (std::size_t at = 0; at < staged->size();) {
    std::size_t end = staged->find('\0', at);
    if (end == std::string::npos) end = staged->size();
    const std::string name = staged->substr(at, end - at);
    at = end + 1;
    std::error_code ec;
    const auto size = name.empty() ? 0 : fs::file_size(folder / name, ec);
    if (!ec && size > max_staged_bytes)
      return fail("no checkpoint: " + name + " is larger than " + std::to_string(max_staged_bytes) + " bytes");
  }
  const json::Value out =
      tasks::commit_paths_checkpoint(folder, chosen, {}, tasks::CheckpointMessage{std::string(message), {}, {}});
  if (const json::Value* e = out.as_object().find("error"); e && e->is_string()) return fail(e->as_string());
  return {};
}

}  // namespace rez::guards

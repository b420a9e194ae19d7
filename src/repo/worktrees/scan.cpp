/*
 * Keeps an in-memory picture of the git worktrees behind the tracked projects and renders it as
 * JSON. collect_all resolves each project's repository to a canonical git directory, drops what is
 * no longer tracked, and has refresh_repo list the worktrees once per directory, so projects that
 * share a repository share a scan. ensure_started makes the first pass and starts a thread that
 * repeats it; nudge adds a pass in the background after that. snapshot joins projects, scans and
 * selections into one record per project. The projects, scans, run_paths and watchers maps have a
 * mutex each, and git runs while none of these is held.
 */
#include "repo/worktrees/scan.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "service/bus/bus.hpp"
#include "service/runtime_threads/threads.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::worktrees {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kRevParseSeconds = 5;
constexpr auto kReconcileEvery = 60s;

void name_thread(const char* name) {
  // Fifteen characters and the terminator fit. A longer name would make pthread_setname_np fail,
  // so it is cut: rez-worktrees-reconcile shows up as rez-worktrees-r.
  char short_name[16] = {};
  std::snprintf(short_name, sizeof short_name, "%s", name);  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), short_name);
}

void say(const std::string& line) {
  // The newline is joined on first so that the line goes out in a single fputs, and lines from
  // different threads do not mix.
  const std::string l = line + "\n";
  std::fputs(l.c_str(), stderr);
  std::fflush(stderr);
}

// One line per tracked project, sorted: whether the tracked set changed.
std::string fingerprint(const Registry& r) {
  // A line looks like "p1|/src/app|/src/app/.git|-", with "-" for a missing git directory or
  // error. Worktrees are left out on purpose of this comparison: refresh_repo compares those
  // itself.
  std::vector<std::string> lines;
  {
    std::shared_lock lk(r.projects_m);
    for (const auto& [id, p] : r.projects)
      lines.push_back(id + "|" + p.repo + "|" + (p.git_dir ? p.git_dir->string() : "-") + "|" + p.error.value_or("-"));
  }
  // Sorting keeps the map's iteration order from making two equal sets look different.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The error_code form gives false for a path that is missing or cannot be read, where the other
// overload could throw.
bool existing_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Where git runs for the repository: its remembered checkout while it
// exists, else the first tracked project's folder of it (remembered then).
std::optional<fs::path> run_path(Registry& r, const fs::path& git_dir) {
  {
    std::shared_lock lk(r.run_paths_m);
    if (auto it = r.run_paths.find(git_dir); it != r.run_paths.end() && existing_dir(it->second)) return it->second;
  }
  // The first lock is already released here. The locks are taken one after another and never
  // nested, and a shared lock could not be upgraded to the exclusive one needed for storing.
  std::optional<fs::path> found;
  {
    std::shared_lock lk(r.projects_m);
    for (const auto& [id, p] : r.projects)
      if (p.git_dir && *p.git_dir == git_dir && existing_dir(p.repo)) {
        found = fs::path(p.repo);
        break;
      }
  }
  if (found) {
    std::unique_lock lk(r.run_paths_m);
    // Plain assignment replaces a remembered checkout that has since disappeared; the try_emplace
    // in collect_all would keep it.
    r.run_paths[git_dir] = *found;
  }
  return found;
}

struct Failure {
  std::string kind;
  std::string hint;
  std::optional<std::string> command;
  static const json::Record<Failure>& json_record() {
    static const auto rec =
        json::record<Failure>("Failure", json::field("kind", &Failure::kind), json::field("hint", &Failure::hint),
                              json::field("command", &Failure::command).skip_if_empty());
    return rec;
  }
};

// The one snapshot record of a project.
struct ProjectWorktrees {
  std::string project_id;
  std::string repo;
  std::optional<std::string> error;
  std::optional<json::Value> failure;
  std::optional<std::string> selected;  // written as null when none
  std::vector<Worktree> worktrees;
  // Stays 0 while the repository has no scan yet.
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  static const json::Record<ProjectWorktrees>& json_record() {
    using P = ProjectWorktrees;
    static const auto rec = json::record<P>(
        "ProjectWorktrees", json::field("projectId", &P::project_id), json::field("repo", &P::repo),
        json::field("error", &P::error).skip_if_empty(), json::field("failure", &P::failure).skip_if_empty(),
        json::field("selected", &P::selected), json::field("worktrees", &P::worktrees),
        json::field("generation", &P::generation), json::field("epoch", &P::epoch));
    return rec;
  }
};

// Unix milliseconds of this process's first snapshot.
std::uint64_t epoch() {
  // The static is initialised once, even with several threads asking, so every record of this
  // process carries the same value. A clock before 1970 gives 1, since a negative number would
  // wrap to a huge unsigned one.
  static const std::uint64_t e = [] {
    const std::int64_t ms = clock::now_unix_ms();
    return ms < 0 ? std::uint64_t{1} : static_cast<std::uint64_t>(ms);
  }();
  return e;
}

ProjectWorktrees build_entry(Registry& r, const std::string& id, const ProjectRepo& p) {
  ProjectWorktrees e;
  e.project_id = id;
  e.repo = p.repo;
  e.error = p.error;
  if (p.git_dir) {
    std::shared_lock lk(r.scans_m);
    if (auto it = r.scans.find(*p.git_dir); it != r.scans.end()) {
      e.worktrees = it->second.worktrees;
      e.generation = it->second.generation;
      // collect_all stores either a git directory or an error for a project. This fills in the
      // other case: the repository resolved, but listing its worktrees failed.
      if (!e.error) e.error = it->second.error;
    }
  }
  if (e.error) e.failure = classify_failure(*e.error, p.repo);
  e.selected = r.selected(id);
  e.epoch = epoch();
  return e;
}

// The path ends up between double quotes in a shell command, so only letters and digits of any
// script, spaces and a short list of signs pass. "/src/my app" passes; a path with a quote, a
// dollar sign, a backtick or broken UTF-8 does not.
bool command_safe(std::string_view path) {
  for (std::string_view rest = path; !rest.empty();) {
    const auto d = text::decode_step(rest);
    rest.remove_prefix(d.len);
    const char32_t c = d.cp;
    if (!d.valid) return false;
    if (text::is_alphanumeric(c) || c == U' ') continue;
    if (std::u32string_view(U"+-./:@_~").find(c) != std::u32string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace

Result<fs::path, std::string> resolve_git_dir(std::string_view repo) {
  const std::string shown(repo);
  const fs::path path(shown);
  if (!path.is_absolute()) return std::unexpected("the repository path must be absolute, not '" + shown + "'");
  if (!existing_dir(path)) return std::unexpected("there is no directory at " + shown);
  // The common directory is the same for the main checkout and its linked worktrees, so projects
  // opened on either end up under one key.
  auto ran = git::run(path, {"rev-parse", "--git-common-dir"}, std::chrono::seconds(kRevParseSeconds));
  if (!ran) return std::unexpected(ran.error().message);
  if (!ran->success) {
    std::string err(text::trim(text::lossy_utf8(ran->stderr_bytes)));
    if (err.empty()) err = "git rev-parse --git-common-dir failed";
    return std::unexpected(err);
  }
  const std::string out(text::trim(text::lossy_utf8(ran->stdout_bytes)));
  if (out.empty()) return std::unexpected(shown + " does not look like a git repository");
  fs::path dir(out);
  // Git may answer relative to the folder it ran in: ".git" for /src/app becomes /src/app/.git.
  // Resolving links afterwards gives one spelling per repository, which the maps rely on for their
  // keys.
  if (dir.is_relative()) dir = path / dir;
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return std::unexpected("resolve the git directory for " + shown + ": " + ec.message());
  return canonical;
}

void collect_all(Registry& r) {
  const std::string before = fingerprint(r);
  auto listed = project_reads::list(r.root());
  // When the project list cannot be read, everything known so far is kept; going on with an empty
  // list would prune it all.
  if (!listed) return;
  std::set<std::string, std::less<>> seen_ids;
  std::set<fs::path> seen_dirs;
  for (const auto& meta : *listed) {
    if (meta.archived || !meta.repo) continue;
    const std::string repo(text::trim(*meta.repo));
    if (repo.empty()) continue;
    // The id counts as seen before the repository is resolved, so a project whose repository fails
    // stays in the map and can show its error. Its directory is not marked, so the old scan goes
    // unless another project resolves to the same one.
    seen_ids.insert(meta.id);
    ProjectRepo entry{repo, std::nullopt, std::nullopt};
    if (auto dir = resolve_git_dir(repo)) {
      seen_dirs.insert(*dir);
      {
        std::unique_lock lk(r.run_paths_m);
        r.run_paths.try_emplace(*dir, fs::path(repo));  // the first project of a repository wins
      }
      entry.git_dir = std::move(*dir);
    } else {
      entry.error = std::move(dir.error());
    }
    // Taken per project and only after git has answered, so readers do not wait for a slow
    // repository.
    std::unique_lock lk(r.projects_m);
    r.projects[meta.id] = std::move(entry);
  }
  {
    std::unique_lock lk(r.projects_m);
    std::erase_if(r.projects, [&](const auto& kv) { return !seen_ids.contains(kv.first); });
  }
  r.keep_selected(seen_ids);
  auto gone = [&](const auto& kv) { return !seen_dirs.contains(kv.first); };
  {
    std::unique_lock lk(r.scans_m);
    std::erase_if(r.scans, gone);
  }
  {
    std::unique_lock lk(r.run_paths_m);
    std::erase_if(r.run_paths, gone);
  }
  std::vector<std::shared_ptr<Watcher>> dropped;  // stopped once the lock is let go
  {
    std::lock_guard lk(r.watchers_m);
    for (auto it = r.watchers.begin(); it != r.watchers.end();) {
      if (gone(*it)) {
        dropped.push_back(std::move(it->second));
        it = r.watchers.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();
  // Runs after the pruning, and on a set: two projects in one repository cost one listing.
  for (const auto& dir : seen_dirs) refresh_repo(r, dir);
  if (fingerprint(r) != before) bus::notify("worktrees");
}

void refresh_repo(Registry& r, const fs::path& git_dir) {
  const auto folder = run_path(r, git_dir);
  if (!folder) return;
  // The number is drawn before git starts, so it orders listings by their start. If pass 8 stores
  // its result before pass 7 is done, 7 finds 8 in the map and its result is discarded.
  const std::uint64_t generation = ++r.generation;
  RepoScan scan;
  scan.generation = generation;
  if (auto listed = list_worktrees(*folder)) {
    scan.worktrees = std::move(*listed);
    for (auto& w : scan.worktrees) {
      std::error_code ec;
      const fs::path here = fs::canonical(fs::path(w.path), ec);
      // Only the main checkout holds the common directory as its own .git. In a linked worktree
      // .git is a file at another path, so the comparison is false; a folder that no longer
      // resolves is not main either.
      w.is_main = !ec && here / ".git" == git_dir;
    }
  } else {
    // The worktree list stays empty here, so a failed listing replaces the earlier entries with
    // the error.
    scan.error = listed.error().message;
  }
  bool changed = false;
  {
    std::unique_lock lk(r.scans_m);
    auto it = r.scans.find(git_dir);
    if (it == r.scans.end()) {
      r.scans.emplace(git_dir, std::move(scan));
      changed = true;
    } else if (it->second.generation <= generation) {
      // A slower, older listing never replaces a newer one.
      changed = it->second.worktrees != scan.worktrees || it->second.error != scan.error;
      // Stored even when nothing changed, so that the generation moves forward and an older
      // listing still under way is turned away.
      it->second = std::move(scan);
    }
  }
  if (changed) bus::notify("worktrees");
  watch_repo(r, git_dir);
}

void ensure_started(Registry& r) {
  // Callers that arrive during the first pass wait until it is over. If that pass throws, the flag
  // stays unset and the next caller tries again.
  std::call_once(r.start_once, [&r] {
    collect_all(r);
    try {
      // The registry lives as long as the control-plane state; the thread
      // ends once it is gone.
      runtime_threads::start_thread("rez-worktrees-reconcile", [weak = r.weak_from_this()] {
        name_thread("rez-worktrees-reconcile");
        for (;;) {
          std::this_thread::sleep_for(kReconcileEvery);
          // A strong reference is held only during a pass, not while sleeping, so the thread does
          // not keep the registry alive. It may outlast the registry by up to one interval.
          auto self = weak.lock();
          if (!self) return;
          try {
            collect_all(*self);
          } catch (const std::exception& e) {
            say(std::string("[worktrees] the reconciliation pass failed: ") + e.what());
          }
        }
      });
    } catch (const std::exception&) {
      say("[worktrees] could not start the 60s reconciliation thread — this scan is the only one that will ever run; a "
          "repo change won't show up until the app restarts");
    }
    // Set even when the thread could not be started. Until the first pass has finished, nudge
    // returns at once, as that pass is still reading the projects.
    r.started = true;
  });
}

void nudge(Registry& r) {
  if (!r.started.load()) return;
  // Folds a burst into one: five nudges that arrive before the new thread has begun lead to a
  // single scan.
  if (r.nudging.exchange(true)) return;
  try {
    runtime_threads::start_thread("rez-worktrees-nudge", [self = r.shared_from_this()] {
      name_thread("rez-worktrees-nudge");
      self->nudging = false;  // a nudge during this scan starts another
      try {
        collect_all(*self);
      } catch (const std::exception& e) {
        say(std::string("[worktrees] a rescan failed: ") + e.what());
      }
    });
  } catch (const std::exception&) {
    // Without this reset, a failed start would make every later nudge return early.
    r.nudging = false;
  }
}

// Matches on lower-cased text and the first branch that fits wins, so a message with both
// "permission denied" and "not a git repository" is a permission failure. Some phrases come from
// resolve_git_dir above, such as "must be absolute"; rewording them there changes the kind found
// here.
json::Value classify_failure(std::string_view error, std::string_view repo) {
  const std::string t = text::to_lower(error);
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  Failure f;
  if (has("could not run git")) {
    f = {"git-missing", "Git could not be started. Install Git (or fix the PATH the app starts with), then rescan.", {}};
  } else if (has("dubious ownership")) {
    f = {"dubious-ownership", "Git refuses this repository because another user owns it. Mark it safe, then rescan.", {}};
    std::string path(repo);
    constexpr std::string_view kAt = "repository at '";
    // Searches the original error, not the lower-cased copy, so the path keeps its case:
    // "repository at '/src/App'" gives /src/App. Without the phrase the project's own path is
    // used, and without a closing quote the rest of the message is taken.
    if (const auto at = error.find(kAt); at != std::string_view::npos) {
      const auto start = at + kAt.size();
      const auto end = error.find('\'', start);
      path = std::string(error.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    }
    // Has to come before the check, which refuses backslashes: C:\src becomes C:/src. If the path
    // is still refused, the hint is sent without a command.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (command_safe(path)) f.command = "git config --global --add safe.directory \"" + path + "\"";
  } else if (has("gave up after")) {
    f = {"timeout", "Git did not answer in time — a slow or disconnected drive is the usual cause. Rescan once it is back.", {}};
  } else if (has("xcode") && has("license")) {
    f = {"xcode-license", "Apple's developer tools need their license accepted before Git can run.",
         "sudo xcodebuild -license accept"};
  } else if (has("no developer tools were found")) {
    f = {"developer-tools", "Apple's command-line developer tools are missing.", "xcode-select --install"};
  } else if (has("permission denied") || has("operation not permitted")) {
    f = {"permission", "Git was not allowed to read this repository. Check the folder's permissions, then rescan.", {}};
  } else if (has("there is no directory at") || has("not a git repository") || has("must be absolute")) {
    f = {"repo-unavailable", "This project's repository path no longer points at a Git repository.", {}};
  } else {
    f = {"unknown", "Git could not list this repository's worktrees.", {}};
  }
  return json::to_value(f);
}

json::Value snapshot(Registry& r) {
  ensure_started(r);
  // Copied so that projects_m is free again before build_entry takes other locks, and into an
  // ordered map so that the projects come out sorted by id each time.
  std::map<std::string, ProjectRepo> projects;
  {
    std::shared_lock lk(r.projects_m);
    projects.insert(r.projects.begin(), r.projects.end());
  }
  json::Array list;
  for (const auto& [id, p] : projects) list.push_back(json::to_value(build_entry(r, id, p)));
  return json::Value(json::Object{{"projects", json::Value(std::move(list))}});
}

}  // namespace rez::worktrees

REZ_JSON_RECORD(rez::worktrees::Worktree);

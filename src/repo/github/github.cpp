/*
 * Clones GitHub repositories on background threads and keeps a record of each job in memory. Both
 * start functions validate the name, choose a destination, enter a running job in the shared map
 * and only then start the thread; import_job reads that entry while the worker moves its step and
 * finally ends it. A plain clone only runs git, whereas a project import also calls the project
 * model through the callbacks given to set_project_side. One mutex guards the job map, and a
 * separate reader-writer lock guards the callbacks.
 */
#include "repo/github/github.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/env/env.hpp"
#include "base/time/time.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/runner.hpp"
#include "repo/github/full_name.hpp"
#include "service/runtime_threads/threads.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::github {

namespace fs = std::filesystem;

namespace {

// The installed callbacks with their lock: set_project_side writes under the exclusive lock,
// project_side reads under the shared one.
struct SideSlot {
  std::shared_mutex m;
  ProjectSide side;
};
SideSlot& side_slot() {
  static SideSlot slot;
  return slot;
}

// Returns a copy, so the callbacks run without the lock held and a slow one does not hold up
// set_project_side.
ProjectSide project_side() {
  auto& slot = side_slot();
  std::shared_lock lock(slot.m);
  return slot.side;
}

Error no_project_model() { return Error{"the project model is not here to import projects"}; }

// An unset callback is an error, not "false", so an unanswered question is not mistaken for a free
// id.
Result<bool> project_exists(const fs::path& root, std::string_view id) {
  const auto side = project_side();
  if (!side.exists) return std::unexpected(no_project_model());
  return side.exists(root, id);
}

// The defaults describe a plain clone, which start_clone_import builds from just the name and the
// destination. started_at is taken anew for each job constructed, and finished_at stays empty
// while the job runs.
struct GithubJob {
  std::string full_name, dest, state = "running", step = "clone", project_id, started_at = time::now_rfc3339();
  std::optional<std::string> error, finished_at;
};

// Hold this for as long as a reference or iterator into github_jobs() is in use, since workers and
// callers share the map.
std::mutex& github_jobs_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, GithubJob>& github_jobs() {
  static std::map<std::string, GithubJob> jobs;
  return jobs;
}

// "gh_" and 16 hex digits, two for each of the 8 bytes. When the random source fails, the bytes of
// the steady clock's count are used instead, lowest first.
std::string github_job_id() {
  std::array<std::uint8_t, 8> b{};
  if (!random::random_bytes(b)) {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  }
  static const char hex[] = "0123456789abcdef";
  std::string out = "gh_";
  for (auto c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Ends the job: "done" (its step too) or "failed" with the sentence, the
// step left where it was.
void github_finish(const std::string& id, std::optional<std::string> error) {
  // State, error and finish time change under one lock, so import_job cannot see a failed job
  // without its sentence.
  std::lock_guard lock(github_jobs_mutex());
  auto& j = github_jobs()[id];
  j.state = error ? "failed" : "done";
  if (!error) j.step = "done";
  // Moved only after the two tests of error above.
  j.error = std::move(error);
  j.finished_at = time::now_rfc3339();
}

// An unknown id is ignored; no entry is made for it.
void github_step(const std::string& id, std::string step) {
  std::lock_guard lock(github_jobs_mutex());
  if (auto it = github_jobs().find(id); it != github_jobs().end()) it->second.step = std::move(step);
}

// The address the clone reads: <REZ_GITHUB_CLONE_BASE, else
// https://github.com>/<owner>/<name>.git.
std::string github_url(const std::string& full_name) {
  // A variable holding only blanks counts as unset.
  std::string base = text::trim(env::text("REZ_GITHUB_CLONE_BASE").value_or("")).empty()
                         ? std::string("https://github.com")
                         : std::string(text::trim(*env::text("REZ_GITHUB_CLONE_BASE")));
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + full_name + ".git";
}

// The workspace's clone folder when it names one (a relative one sits
// under the projects root).
std::optional<fs::path> github_clone_root(const fs::path& projects_root, const code_folder::WorkspaceFolders& ws) {
  const auto& set = ws.clone_root;
  if (!set || text::trim(*set).empty()) return std::nullopt;
  const fs::path chosen(std::string(text::trim(*set)));
  // "/data/clones" is used as it stands, while "clones" becomes <projects_root>/clones.
  return chosen.is_absolute() ? chosen : projects_root / chosen;
}

// One clone into dest; the failure's sentence. A destination that was not
// there before and holds no repository afterwards goes again.
std::optional<std::string> github_clone_into(const std::string& url, const fs::path& dest) {
  std::error_code ec;
  // Asked before git runs, because git creates the folder itself and afterwards a folder that was
  // there before could not be told from a new one.
  const bool was_there = fs::exists(dest, ec);
  auto failed = [&](std::string sentence) -> std::optional<std::string> {
    std::error_code gone;
    if (!was_there && !fs::is_regular_file(dest / ".git" / "HEAD", gone)) fs::remove_all(dest, gone);
    return sentence;
  };
  // A folder that already holds something is never cloned into.
  if (was_there && fs::is_directory(dest, ec) && !fs::is_empty(dest, ec))
    return dest.string() + " already has content";
  // No hooks (an empty template), no system or global configuration, no
  // prompt; the address comes after --end-of-options. Only https and ssh
  // transports, and local files only when the clone base is set (tests and
  // a mirror on this machine). The clone runs from the destination's
  // parent, which it leaves alone.
  const bool local_base = !text::trim(env::text("REZ_GITHUB_CLONE_BASE").value_or("")).empty();
  // Git runs with the parent as its working directory, so a relative destination has to be made
  // absolute first or git would resolve it from the wrong place.
  const fs::path whole = fs::absolute(dest, ec);
  fs::create_directories(whole.parent_path(), ec);
  auto ran = git::run_for(whole.parent_path(),
                          {"-c", "core.hooksPath=/dev/null", "clone", "--quiet", "--template=", "--end-of-options", url,
                           whole.string()},
                          std::chrono::minutes(30),
                          {{"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"GIT_ALLOW_PROTOCOL", local_base ? "https:ssh:file" : "https:ssh"}});
  // Here git gave no result at all; a run that ended unsuccessfully is reported below with its own
  // error output.
  if (!ran) return failed(ran.error().message);
  if (!ran->success) {
    std::string tail(text::trim(ran->err));
    // Keeps the end of the output, where git states the fatal error: of 500 bytes the first 100
    // go.
    if (tail.size() > 400) tail = tail.substr(tail.size() - 400);
    return failed("git clone failed: " + tail);
  }
  return std::nullopt;
}

// The project import's worker: every failure ends the job with its
// sentence; the project made stays.
void github_import_project(const fs::path& root, const std::string& job, const std::string& full_name,
                           const ProjectImport& request, const std::string& id, const fs::path& dest) {
  // One copy serves the whole import, so replacing the callbacks meanwhile does not change a
  // running job.
  const auto side = project_side();
  auto ws = code_folder::workspace_folders(root);
  std::optional<std::string> type;
  // The project gets the type "coding" only when the workspace lists it. If the workspace folders
  // cannot be read, the project is made without a type and the import goes on.
  if (ws && std::find(ws->project_types.begin(), ws->project_types.end(), "coding") != ws->project_types.end())
    type = "coding";
  const std::string name = full_name.substr(full_name.find('/') + 1);
  auto made = side.create ? side.create(root, id, request.title.value_or(name), type) : std::unexpected(no_project_model());
  if (!made) return github_finish(job, "create project: " + made.error().message);
  if (request.link.value_or(false))
    return github_finish(job, "link: no local checkout was found for this repository — import without `link` to clone it");
  github_step(job, "clone");
  // github_finish leaves the step alone on failure, so a failed job still shows "clone" here, or
  // "scan" for the failures after it.
  if (auto failed = github_clone_into(github_url(full_name), dest)) return github_finish(job, *failed);
  github_step(job, "scan");
  const std::string repo = text::lossy_utf8(dest.string());
  auto placed = side.record_repository ? side.record_repository(root, id, full_name, repo)
                                       : std::unexpected(no_project_model());
  if (!placed) return github_finish(job, placed.error().message);
  if (request.application) {
    auto marked = side.mark_application ? side.mark_application(root, id) : std::unexpected(no_project_model());
    if (!marked) return github_finish(job, "mark as application: " + marked.error().message);
  }
  // Findings are optional: an unset callback is skipped, and a failure is only written to stderr,
  // so the import still ends as "done".
  if (side.record_findings)
    if (auto found = side.record_findings(root, id, dest); !found)
      std::fprintf(stderr, "[github] import %s: recording scan findings for '%s': %s\n", job.c_str(), id.c_str(),
                   found.error().message.c_str());
  // The new project's knowledge graph is built in the background when the
  // workspace indexes by itself.
  if (side.auto_index) side.auto_index(root, id, "github");
  github_finish(job, std::nullopt);
}

}  // namespace

// Problems found before the thread starts come back as the error of this call and leave no job
// behind. Once the id is returned, a failure of the clone shows only through import_job.
Result<ImportStart> start_clone_import(const fs::path& projects_root, std::string_view raw) {
  const std::string full_name(text::trim(raw));
  if (!check_full_name(full_name))
    return fail("'" + full_name + "' does not look like an owner/repo full name");
  // The workspace's clone folder, else the root's "clones".
  auto ws = code_folder::workspace_folders(projects_root);
  if (!ws) return fail(ws.error().message);
  const fs::path clones = github_clone_root(projects_root, *ws).value_or(projects_root / "clones");
  std::error_code ec;
  fs::create_directories(clones, ec);
  if (ec) return fail("could not start the job: " + clones.string() + ": " + ec.message());
  const std::string name = full_name.substr(full_name.find('/') + 1);
  const std::string url = github_url(full_name);
  const std::string id = github_job_id();
  fs::path dest;
  {
    // The lock covers both choosing the folder and entering the job, so two imports started
    // together cannot pick the same one.
    std::lock_guard lock(github_jobs_mutex());
    auto taken = [&](const fs::path& p) {
      if (fs::exists(p, ec)) return true;
      // A job holds its folder name from the moment it is entered, as git may not have created the
      // folder yet. Jobs in any state count.
      for (const auto& [_, j] : github_jobs())
        if (j.dest == p.string()) return true;
      return false;
    };
    // If "site" exists on disk and a job holds "site-2", the third round picks "site-3".
    for (int n = 1; n <= 999 && dest.empty(); ++n) {
      const fs::path p = clones / (n == 1 ? name : name + "-" + std::to_string(n));
      if (!taken(p)) dest = p;
    }
    if (dest.empty()) return fail("could not start the job: every folder name for " + name + " is taken");
    // Entered before the thread starts, so the job can be looked up as soon as the caller has its
    // id.
    github_jobs()[id] = GithubJob{full_name, dest.string()};
  }
  // The captures are copies because the thread can outlive this call.
  runtime_threads::start_thread("github-import", [id, url, dest] { github_finish(id, github_clone_into(url, dest)); });
  return ImportStart{id, dest};
}

// "My.Cool--App" gives "my-cool-app", and "my-cool-app-2" if that project exists. A "-" in the
// name takes the same path as other separators, which is how runs collapse into one.
Result<std::string> project_id_slug(const fs::path& projects_root, std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    // The 0x80 bound keeps the result ASCII even where the C locale counts higher bytes as
    // letters.
    if (std::isalpha(c) && c < 0x80) {
      slug.push_back(static_cast<char>(std::tolower(c)));
    } else if ((std::isdigit(c) && c < 0x80) || c == '_') {
      slug.push_back(static_cast<char>(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (slug.ends_with('-')) slug.pop_back();
  // The cut can land just after a "-", so trailing hyphens are trimmed once more below.
  if (slug.size() > 64) slug.resize(64);
  while (slug.ends_with('-')) slug.pop_back();
  if (slug.empty()) slug = "repo";
  for (int n = 1; n <= 999; ++n) {
    // A numbered candidate stays within 64 characters: the slug gives way
    // to its suffix.
    const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
    // For a 64-character slug and n = 12, the suffix "-12" leaves 61 characters for the head.
    // Hyphens at the new end are dropped so that the suffix does not follow another one.
    std::string head = slug.substr(0, 64 - suffix.size());
    while (!suffix.empty() && head.ends_with('-')) head.pop_back();
    const std::string candidate = head + suffix;
    auto there = project_exists(projects_root, candidate);
    // A failed lookup ends the search instead of passing for a free id.
    if (!there) return std::unexpected(there.error());
    if (!*there) return candidate;
  }
  return fail("could not find a free project id after 1000 attempts");
}

std::expected<ProjectImportStart, ImportRefusal> start_project_import(const fs::path& projects_root,
                                                                      const ProjectImport& request) {
  // The error answers of the import: 404 for a sentence about a missing
  // thing, else 400.
  auto refuse = [](std::string sentence) {
    // The status is read from the wording: an error ending in "No such file or directory" gives
    // 404. Changing those sentences elsewhere changes the status answered here.
    const bool missing = sentence.find("no such") != std::string::npos ||
                         sentence.find("No such file") != std::string::npos;
    return std::unexpected(ImportRefusal{static_cast<std::uint16_t>(missing ? 404 : 400), std::move(sentence)});
  };
  const std::string full_name(text::trim(request.full_name));
  if (!check_full_name(full_name))
    return std::unexpected(ImportRefusal{400, "'" + full_name + "' does not look like an owner/repo full name"});
  const std::string name = full_name.substr(full_name.find('/') + 1);
  std::string id;
  // A generated slug has already been found free, while an id from the request must be valid and
  // unused, and a used one is refused with 409.
  if (!request.project_id) {
    auto slug = project_id_slug(projects_root, name);
    if (!slug) return refuse(slug.error().message);
    id = std::move(*slug);
  } else {
    id = *request.project_id;
    if (auto valid = project::validate_id(id); !valid) return std::unexpected(ImportRefusal{400, valid.error().message});
    auto there = project_exists(projects_root, id);
    if (!there) return refuse(there.error().message);
    if (*there) return std::unexpected(ImportRefusal{409, "project '" + id + "' already exists"});
  }
  auto ws = code_folder::workspace_folders(projects_root);
  if (!ws) return refuse(ws.error().message);
  // The clone folder's <name>, else the workspace's code folder's <id>,
  // else the project's own repo folder.
  fs::path dest;
  // No number is added to the folder here, unlike in start_clone_import. If it already holds
  // something, the job starts and then fails in github_clone_into.
  if (auto clones = github_clone_root(projects_root, *ws)) {
    dest = *clones / name;
  } else {
    auto there = code_folder::clone_dir(projects_root, id, nullptr);
    if (!there) return refuse(there.error().message);
    dest = std::move(*there);
  }
  const std::string job = github_job_id();
  {
    std::lock_guard lock(github_jobs_mutex());
    GithubJob j;
    j.full_name = full_name;
    j.dest = text::lossy_utf8(dest.string());
    j.project_id = id;
    // The step shown until the worker sets its first one. The project is created under this step,
    // so a failure there still reports it.
    j.step = request.link.value_or(false) ? "scan" : "create";
    github_jobs()[job] = std::move(j);
  }
  // The request and paths are copied in, since the caller's references may be gone before the
  // worker finishes.
  runtime_threads::start_thread("github-import", [projects_root, job, full_name, request, id, dest] {
    github_import_project(projects_root, job, full_name, request, id, dest);
  });
  return ProjectImportStart{job, id, dest};
}

// Replaces all the callbacks at once; a member left null in side becomes unset even if it was set
// before.
void set_project_side(const ProjectSide& side) {
  auto& slot = side_slot();
  std::unique_lock lock(slot.m);
  slot.side = side;
}

// An unknown id gives nullopt. The lock is held until the object is built, so its fields belong to
// one moment of the job; error and finishedAt are left out until they are set.
std::optional<json::Value> import_job(std::string_view job_id) {
  std::lock_guard lock(github_jobs_mutex());
  auto it = github_jobs().find(std::string(job_id));
  if (it == github_jobs().end()) return std::nullopt;
  const GithubJob& j = it->second;
  json::Object o;
  o.push_back("state", j.state);
  o.push_back("step", j.step);
  o.push_back("projectId", j.project_id);
  o.push_back("dest", j.dest);
  if (j.error) o.push_back("error", *j.error);
  o.push_back("startedAt", j.started_at);
  if (j.finished_at) o.push_back("finishedAt", *j.finished_at);
  return json::Value(std::move(o));
}

}  // namespace rez::github

/*
 * Answers the two POST routes that give a project its code folder, by pointing at an existing one
 * or by a shallow git clone, and holds the process-wide ProjectSide callbacks behind them. Each
 * handler works on its own copy of the callbacks and refuses when one it needs is null, so
 * set_project_side has to run before requests can succeed. The project is loaded, changed in
 * memory, saved, and only then are the worktrees nudged. Errors that arrive as sentences leave
 * through by_text.
 */
#include "repo/repo_setup/code_location.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/repo_setup/failure.hpp"
#include "repo/repo_setup/routes.hpp"
#include "repo/worktrees/scan.hpp"
#include "v2/project_reads/reads.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::repo_setup {

namespace fs = std::filesystem;

namespace {

// Held only while g_side is copied in or out, so no callback ever runs under this lock.
std::mutex g_side_mu;
ProjectSide g_side;


// Passed to git::run_named in milliseconds, so 180 s becomes 180000.
constexpr std::chrono::seconds kCloneLimit{180};

struct RepoBody {
  std::string repo;
  static const json::Record<RepoBody>& json_record() {
    static const auto r = json::record<RepoBody>("RepoBody", json::field("repo", &RepoBody::repo));
    return r;
  }
};
struct CloneBody {
  std::string url;
  static const json::Record<CloneBody>& json_record() {
    static const auto r = json::record<CloneBody>("CloneBody", json::field("url", &CloneBody::url));
    return r;
  }
};

// An absent string still gives a value, so the key stays in the answer instead of being dropped.
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// A folder that fails the check is a normal answer with usable false and the reason, not a failure
// status. The failure path is kept for a missing callback, a project that cannot be loaded and a
// save that fails.
Result<json::Value, api::Failure> post_repo(api::Context& cx, const api::Param<"id">& id, const RepoBody& body) {
  const ProjectSide s = project_side();
  if (!s.check_folder || !s.set_folder || !s.save) return std::unexpected(by_text("the project model is not here"));
  auto p = project_reads::get(cx.state().root, id.value);
  if (!p) return std::unexpected(by_text(std::move(p.error().message)));
  const std::string folder(text::trim(body.repo));
  auto plain = s.check_folder(folder);
  // Returns before set_folder and save, so the stored project is untouched and "repo" reports the
  // folder it had before.
  if (!plain) {
    json::Object o;
    o.push_back("repo", opt(p->meta.repo));
    o.push_back("usable", json::Value(false));
    o.push_back("problem", json::Value(plain.error().message));
    return json::Value(std::move(o));
  }
  // Changes only the loaded copy; nothing is stored until save. The answer below reads p->meta
  // afterwards, so it shows what set_folder made of the input.
  s.set_folder(p->meta, folder, *plain);
  if (auto saved = s.save(cx.state().root, *p); !saved) return std::unexpected(by_text(std::move(saved.error().message)));
  if (cx.state().worktrees) worktrees::nudge(*cx.state().worktrees);
  json::Object o;
  o.push_back("repo", opt(p->meta.repo));
  o.push_back("workingDir", opt(p->meta.working_dir));
  o.push_back("usable", json::Value(true));
  o.push_back("kind", json::Value(*plain ? "folder" : "repository"));
  o.push_back("problem", json::Value());
  return json::Value(std::move(o));
}

// The project is written only after git has succeeded, so a refused or failed clone leaves its
// stored repo as it was.
Result<json::Value, api::Failure> post_clone(api::Context& cx, const api::Param<"id">& id, const CloneBody& body) {
  const ProjectSide s = project_side();
  const std::string url(text::trim(body.url));
  if (!git::safe_clone_url(url))
    return std::unexpected(api::Failure(api::error_refusal(400, std::string(git::kUnsafeCloneUrl))));
  // Checked ahead of the clone, so git does not run for minutes towards a result that cannot be
  // recorded.
  if (!s.save) return std::unexpected(by_text("the project model is not here"));
  const fs::path root = cx.state().root;
  auto dest = clone_destination(root, id.value);
  if (!dest) return std::unexpected(by_text(std::move(dest.error().message)));
  std::error_code ec;
  // A missing or empty destination goes on to git, which accepts both; a single entry in it gives
  // 409. If the directory cannot be listed, ec is set and the decision is left to git.
  if (fs::is_directory(*dest, ec)) {
    fs::directory_iterator it(*dest, ec);
    if (!ec && it != fs::directory_iterator())
      return std::unexpected(api::Failure(api::error_refusal(
          409, dest->string() + " already has content — remove it or use POST /repo to point at it")));
  }
  // Only the parent is made here, because git creates the last folder itself and the parent is
  // also its working directory.
  if (auto made = paths::create_dirs(dest->parent_path()); !made)
    return std::unexpected(by_text(std::move(made.error().message)));
  auto env = git::remote_env(url);
  if (!env) return std::unexpected(by_text(std::move(env.error().message)));
  // Fixed arguments, no shell: "--" keeps the address from being read as an
  // option, and the address check keeps it from starting with '-'.
  auto ran = git::run_named(dest->parent_path(), {"clone", "--depth", "50", "--", url, dest->string()},
                            std::chrono::duration_cast<std::chrono::milliseconds>(kCloneLimit), *env, "clone");
  if (!ran) return std::unexpected(by_text(std::move(ran.error().message)));
  // A run that gave no result was handled above; here git ran and reported failure, and its stderr
  // goes through git::masked before it enters the answer.
  if (!ran->success)
    return std::unexpected(by_text("git clone failed: " + git::masked(text::trim(ran->stderr_bytes))));
  // Loaded after the clone, not before, so edits saved during a long clone are not overwritten by
  // an old copy.
  auto p = project_reads::get(root, id.value);
  if (!p) return std::unexpected(by_text(std::move(p.error().message)));
  p->meta.repo = dest->string();
  if (auto saved = s.save(root, *p); !saved) return std::unexpected(by_text(std::move(saved.error().message)));
  if (s.changelog) {
    if (auto logged = s.changelog(root, id.value, "repo_clone", json::Value(json::Object{{"url", json::Value(url)}}));
        !logged)
      return std::unexpected(by_text(std::move(logged.error().message)));
  }
  if (cx.state().worktrees) worktrees::nudge(*cx.state().worktrees);
  return json::Value(json::Object{{"repo", json::Value(dest->string())}, {"cloned", json::Value(true)}});
}

}  // namespace

// The sentence alone decides the status, so rewording an error message elsewhere can change what
// the client receives.
api::Failure by_text(std::string text) { return api::Failure(api::refusal_of(api::from_text(std::move(text)))); }

ProjectSide project_side() {
  std::lock_guard lock(g_side_mu);
  return g_side;
}

void set_project_side(ProjectSide s) {
  std::lock_guard lock(g_side_mu);
  g_side = s;
}

// A project that fails to load is not an error here: clone_dir gets a null meta and decides from
// root and id. The pointer refers to the local p, so it is good only for this call.
Result<fs::path> clone_destination(const fs::path& root, std::string_view id) {
  auto p = project_reads::get(root, id);
  return code_folder::clone_dir(root, id, p ? &p->meta : nullptr);
}

void code_location_router(api::Routes& routes) {
  routes.post("/api/projects/:id/repo", &post_repo);
  routes.post("/api/projects/:id/repo/clone", &post_clone);
}

}  // namespace rez::repo_setup

/*
 * Answers the requests that list a project's run scripts and set or remove one authored entry.
 * Each handler first turns the project and the worktree query into a folder, then hands the work
 * to the run script functions and maps a refusal to an API failure. The two edits are followed by
 * a changelog entry. Folder lookup and changelog go through two process-wide function pointers,
 * loaded anew on each use, so a newly set one serves the next request.
 */
#include "files/run_scripts/routes.hpp"

#include <atomic>

#include "base/json/body.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "files/run_scripts/api.hpp"
#include "files/run_scripts/entry.hpp"
#include "files/run_scripts/queries.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {

// Null until set; atomic, so a request on another thread sees either the old pointer or the new
// one.
std::atomic<FolderFinder> g_folder_finder{nullptr};
std::atomic<ChangelogWriter> g_changelog{nullptr};

constexpr std::string_view kNoRepository =
    "This project has no repository path yet — set one in Project settings or import a repository.";

// The error picks its own status (400, 403, 404 or 409), so the narrowing cast loses nothing.
api::Failure error_reply(const RunScriptError& e) {
  return api::Failure(api::Refusal{static_cast<std::uint16_t>(e.status()), error_body(e).as_object()});
}

// A worktree of blanks only is trimmed to empty and means the repository itself.
Result<fs::path, api::Failure> folder_for(api::Context& cx, const api::Project& p, const ProjectWorktreeQuery& q) {
  const std::string worktree(text::trim(q.worktree.value_or("")));
  // Starts as a failure, so a path below that finds no folder needs no branch of its own.
  Result<fs::path> folder = fail(std::string(kNoRepository));
  if (FolderFinder find = g_folder_finder.load()) {
    // A set finder has the last word: when it fails, the document's `repo` is not tried.
    folder = find(cx.state(), p.id, worktree);
  } else if (const json::Value* repo = p.meta.find("repo"); worktree.empty() && repo && repo->is_string()) {
    // The error_code form keeps a path that cannot be checked from throwing; it counts as no
    // folder.
    std::error_code ec;
    if (fs::is_directory(repo->as_string(), ec)) folder = fs::path(repo->as_string());
  }
  if (!folder) return std::unexpected(error_reply(RunScriptError{RunScriptError::Kind::BadRequest, std::string(kNoRepository)}));
  return std::move(*folder);
}

// Nothing returned means there is nothing to report, which includes the case of no writer.
std::optional<api::Failure> record(api::Context& cx, const api::Project& p, std::string_view tool,
                                   std::string_view name) {
  // Loaded once, so the pointer tested is the pointer called.
  ChangelogWriter write = g_changelog.load();
  if (!write) return std::nullopt;
  auto ok = write(cx.state().root, p.id, tool, json::Value(json::Object{{"name", std::string(name)}}));
  if (!ok) return api::Failure(api::from_text(std::move(ok.error().message)));
  return std::nullopt;
}

Result<json::Value, api::Failure> list_scripts(api::Context& cx, const ProjectWorktreeQuery& q, const api::Project& p) {
  auto folder = folder_for(cx, p, q);
  if (!folder) return std::unexpected(folder.error());
  std::optional<std::string> preview_url;
  // An empty or non-text `previewUrl` is passed on as no address at all.
  if (const json::Value* url = p.meta.find("previewUrl"); url && url->is_string() && !url->as_string().empty())
    preview_url = url->as_string();
  return scripts_listing(p.id, *folder, preview_url);
}

Result<json::Value, api::Failure> set_script(api::Context& cx, const ProjectWorktreeQuery& q, const api::Project& p,
                                             const api::Param<"name">& name) {
  const auto& req = cx.request();
  // The body is read before the folder is looked up, so a bad body is the error reported when both
  // are wrong.
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  auto folder = folder_for(cx, p, q);
  if (!folder) return std::unexpected(folder.error());
  auto set = set_custom(*folder, name.value, std::move(*body), actor::caller_is_window());
  if (!set) return std::unexpected(error_reply(set.error()));
  // Recorded only after the edit went through; a refused one leaves no changelog entry.
  if (auto failed = record(cx, p, "run_script_set", name.value)) return std::unexpected(std::move(*failed));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("script", to_json(set->script));
  o.push_back("custom", to_json(set->custom));
  return json::Value(std::move(o));
}

// The same order as setting an entry, without a body; the answer carries the run file's state
// after the removal.
Result<json::Value, api::Failure> remove_script(api::Context& cx, const ProjectWorktreeQuery& q,
                                                const api::Project& p, const api::Param<"name">& name) {
  auto folder = folder_for(cx, p, q);
  if (!folder) return std::unexpected(folder.error());
  auto removed = remove_custom(*folder, name.value, actor::caller_is_window());
  if (!removed) return std::unexpected(error_reply(removed.error()));
  if (auto failed = record(cx, p, "run_script_remove", name.value)) return std::unexpected(std::move(*failed));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("custom", to_json(*removed));
  return json::Value(std::move(o));
}

}  // namespace

// Setting null brings back the behaviour without a finder.
void set_folder_finder(FolderFinder finder) { g_folder_finder.store(finder); }
void set_changelog_writer(ChangelogWriter writer) { g_changelog.store(writer); }

// Setting and removing share one path and differ by method; its `:name` segment reaches both
// handlers as their `name` parameter.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/run-scripts", &list_scripts);
  routes.put("/api/projects/:id/run-scripts/custom/:name", &set_script);
  routes.del("/api/projects/:id/run-scripts/custom/:name", &remove_script);
}

}  // namespace rez::run_scripts

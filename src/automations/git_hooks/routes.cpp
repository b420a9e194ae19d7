/*
 * Serves the HTTP calls around the managed git hooks. Three routes take a project id, turn it into
 * a repository folder through project_repo, run one function of hooks.hpp on it and send the
 * resulting status through answer. The fourth is called by the installed script itself: it names a
 * work tree instead of a project, proves itself with a token and ends in git_trigger::poke.
 * Refusals share one JSON shape, made by error.
 */
#include "automations/git_hooks/routes.hpp"

#include <chrono>

#include "automations/documents.hpp"
#include "automations/git_hooks/hooks.hpp"
#include "automations/git_trigger/git_trigger.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "terminals/hook_channel/store.hpp"

namespace rez::git_hooks {

namespace {

http::Response error(std::uint16_t status, std::string_view code, std::string sentence) {
  return http::Response::json_text(
      status, json::write(json::Value(json::Object{{"error", std::move(sentence)}, {"code", std::string(code)}})));
}

// The project's repository folder, or the refusal.
Result<fs::path, http::Response> project_repo(const api::Context& cx, const std::string& id) {
  // An empty id or one over 120 bytes is refused before the store is opened; a well-formed id
  // without a folder gets 404 instead.
  if (id.empty() || id.size() > 120) return std::unexpected(error(400, "invalid", "project must be a project id"));
  const automations::Store store = automations::approved_store(cx.state().root);
  auto folder = store.project_folder(id);
  if (!folder) return std::unexpected(error(404, "no_folder", folder.error().message));
  return *folder;
}

// Each failure of the hook functions becomes a 409 with its own message, a failed git command
// included. After an install or removal the status shown is the one read after the change.
http::Response answer(const Result<HooksStatus>& st, const std::string& project) {
  if (!st) return error(409, "not_installable", st.error().message);
  return http::Response::json_text(200, json::write(status_json(*st, project)));
}

http::Response status_route(api::Context& cx, const GitHooksQuery& q) {
  if (!q.project) return error(400, "invalid", "project is required");
  auto repo = project_repo(cx, *q.project);
  if (!repo) return std::move(repo.error());
  return answer(repo_status(*repo), *q.project);
}

http::Response install_route(api::Context& cx, const ProjectBody& b) {
  auto repo = project_repo(cx, b.project);
  if (!repo) return std::move(repo.error());
  // The script gets the path of the endpoint file, not its contents, so port and token are read
  // each time a hook runs.
  return answer(install_hooks(*repo, hooks::endpoint_path()), b.project);
}

http::Response remove_route(api::Context& cx, const ProjectBody& b) {
  auto repo = project_repo(cx, b.project);
  if (!repo) return std::move(repo.error());
  // No endpoint is needed here, since a managed hook is known by its marker and not by the path
  // inside it.
  return answer(remove_hooks(*repo), b.project);
}

// POST /api/automations/git-hook: the token first, then the body.
http::Response hook_route(api::Context& cx) {
  const http::Request& req = cx.request();
  // Only this machine's hooks call here.
  if (req.listener == http::Listener::Remote) return error(403, "loopback_only", "the git hook is called from this machine only");
  std::optional<std::string_view> token = req.headers.get("x-rez-hook-token");
  // A token with a byte outside printable ASCII and tab, such as 127, is dropped and then gets the
  // same 401 as a missing or wrong one.
  if (token)
    for (char c : *token)
      if (c != '\t' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)) token.reset();
  if (!token || !hooks::check_token(*token)) return error(401, "unauthorized", "bad hook token");
  auto v = json::parse(req.body);
  if (!v) return error(400, "invalid", "a git hook posts {hook, repo}: the body is not JSON");
  std::string why;
  const json::Value* hook = v->find("hook");
  const json::Value* repo = v->find("repo");
  if (!v->is_object()) {
    why = "invalid type: expected struct HookBody";
  } else {
    // Unknown fields are reported before missing ones: {"hook":"pre-push","x":1} is told about x,
    // not about repo.
    for (const auto& [k, _] : v->as_object())
      if (k != "hook" && k != "repo") {
        why = "unknown field `" + k + "`, expected `hook` or `repo`";
        break;
      }
    // Each check runs only while why is empty, so the first problem is the one reported, and the
    // string test is reached only with both pointers set.
    if (why.empty() && !hook) why = "missing field `hook`";
    if (why.empty() && !repo) why = "missing field `repo`";
    if (why.empty() && (!hook->is_string() || !repo->is_string())) why = "invalid type: expected a string";
  }
  if (!why.empty()) return error(400, "invalid", "a git hook posts {hook, repo}: " + why);
  const std::string& name = hook->as_string();
  // These names repeat kManagedHooks; a hook added to that list is refused here until it is added
  // to this test too.
  if (name != "post-commit" && name != "post-merge" && name != "pre-push")
    return error(400, "invalid", "hook must be one of post-commit, post-merge, pre-push");
  const std::string& path = repo->as_string();
  std::error_code ec;
  // The .git may be a folder or a file, so a linked worktree passes as well.
  if (path.size() > 4096 || !fs::path(path).is_absolute() || !fs::exists(fs::path(path) / ".git", ec))
    return error(400, "invalid", "repo must be the absolute path of a work tree");
  // Git runs pre-push before it sends anything, so the remote-tracking ref moves only when the
  // push is through; the watcher therefore keeps reading longer than after a commit or merge,
  // whose ref has already moved.
  const auto delay = name == "pre-push" ? std::chrono::seconds(20) : std::chrono::seconds(4);
  // False when no automation's watcher runs for this repository; the hook still gets a 200.
  const bool watching = git_trigger::poke(path, std::chrono::duration_cast<std::chrono::milliseconds>(delay));
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"ok", true}, {"watching", watching}})));
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const json::Record<GitHooksQuery>& GitHooksQuery::json_record() {
  static const auto r = json::record<GitHooksQuery>("GitHooksQuery", json::field("project", &GitHooksQuery::project));
  return r;
}

const json::Record<ProjectBody>& ProjectBody::json_record() {
  static const auto r = json::record<ProjectBody>("ProjectBody", json::field("project", &ProjectBody::project));
  return r;
}

void router(api::Routes& routes) {
  routes.get("/api/automations/git-hooks", &status_route);
  routes.post("/api/automations/git-hooks/install", &install_route);
  routes.post("/api/automations/git-hooks/remove", &remove_route);
  // Takes no record, unlike the routes above, because hook_route parses the body itself once the
  // token has passed.
  routes.post("/api/automations/git-hook", &hook_route);
}

}  // namespace rez::git_hooks

REZ_QUERY_RECORD(rez::git_hooks::GitHooksQuery);
REZ_JSON_RECORD(rez::git_hooks::ProjectBody);

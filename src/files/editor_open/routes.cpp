/*
 * Connects the editor library to the HTTP API. Reading and saving the setting both answer with a
 * fresh settings view, so the caller sees at once which editor is now chosen. Opening takes one of
 * two ways: an ssh target goes straight to open_remote, while a path is first resolved to a file
 * and then given to open_local with the saved setting. Library errors are turned into API failures
 * on the way out.
 */
#include "files/editor_open/routes.hpp"

#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "files/editor_open/editor_open.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::editor_open {

namespace {

using Answer = Result<json::Value, api::Failure>;

api::Failure editor_failure(const EditorError& e) {
  auto [status, text] = error_response(e);
  return api::refusal_of(api::ApiError{status, std::move(text)});
}

json::Value get_editor(api::Context&) { return settings_view(search_env()); }

Answer put_editor(api::Context&, const Setting& s) {
  // The person's own choice: the machine token alone, never a terminal's
  // credential or an agent's grant, whatever they call themselves.
  if (actor::current_credential() != actor::Credential::Person)
    return std::unexpected(api::error_body(
        403, "choosing the editor is the person's, in the window (Settings > Editor); an agent or a tool cannot"));
  // Checked before the write, so a setting that breaks the rules never replaces the stored one.
  if (auto why = validate_setting(s)) return std::unexpected(api::error_body(400, *why));
  if (auto saved = save_setting(s); !saved) return std::unexpected(api::error_body(500, saved.error().message));
  return settings_view(search_env());
}

Answer open_editor(api::Context& cx, const OpenBody& body) {
  if (body.ssh) {
    // When the body has an ssh target, its path and project fields are not looked at. The probe
    // runs unless check is explicitly false.
    auto opened = open_remote(*launcher(), search_env(), *body.ssh, body.check.value_or(true));
    if (!opened) return std::unexpected(editor_failure(opened.error()));
    return std::move(*opened);
  }
  if (!body.path) return std::unexpected(api::error_body(400, "path is required"));
  std::optional<std::filesystem::path> folder;
  if (!body.absolute) {
    const std::string id(body.projectId ? text::trim(*body.projectId) : std::string_view());
    if (id.empty()) return std::unexpected(api::error_body(400, "a relative path needs a projectId"));
    // Comes before the folder lookup, so an unknown project gets its own failure, such as 404, and
    // not a folder error.
    auto project = api::Project::resolve(cx, id);
    if (!project) return std::unexpected(std::move(project.error()));
    const std::string worktree(body.worktree ? text::trim(*body.worktree) : std::string_view());
    auto found = project_folder(cx.state(), id, worktree);
    if (!found) return std::unexpected(api::error_body(std::move(found.error().message)));
    folder = *found;
  }
  // For an absolute path folder is still empty here, so no project limits it.
  auto target = resolve_target(folder, *body.path, body.absolute);
  if (!target) return std::unexpected(editor_failure(error("bad_request", target.error().message)));
  auto opened = open_local(*launcher(), search_env(), load_setting(), body.editor, *target, body.line, body.col);
  if (!opened) return std::unexpected(editor_failure(opened.error()));
  return std::move(*opened);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/editor", &get_editor);
  routes.put("/api/editor", &put_editor);
  routes.post("/api/editor/open", &open_editor);
}

}  // namespace rez::editor_open

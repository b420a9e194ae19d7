// The library's switch, its replies and the opening of the service's
// library folder for a request.
#include <exception>

#include "control/state/state.hpp"
#include "control/api/adapter.hpp"
#include "project/config/store.hpp"
#include "ui/component_library/changes.hpp"
#include "ui/mockup_library/mockup_library.hpp"

namespace rez::component_library {

// Decides whether the library is on for a project or the workspace, opens its folder for a
// request, and turns failures into API replies. A project's own "on" or "off" wins over the
// workspace setting. The mockup library shares the root found here: a workspace-wide check sets or
// clears it, and a successful opening sets it. Statuses outside 100 to 999 are answered as 500.
api::Failure error_reply(const ApiError& e) {
  const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 500;
  return api::error_body(status, e.message);
}

api::Failure off_reply() {
  json::Object body = api::error_object("the component library is off (Settings, Components); turn it on to use it");
  body.set("enabled", false);
  return api::Failure(api::Refusal{409, std::move(body)});
}

// Gives the text as stored, whatever it says. An unknown project, or a value that is missing or
// not a string, gives nothing, which `resolve_switch` reads as no choice.
std::optional<std::string> project_switch(const state::ControlPlaneState& state, std::string_view project) {
  auto p = api::Project::resolve_in(state, project);
  if (!p || !p->meta.is_object()) return std::nullopt;
  const json::Value* v = p->meta.as_object().find("componentLibrary");
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Matches exactly, so "ON" or an empty text falls back to the workspace.
bool resolve_switch(const std::optional<std::string>& project_text, bool workspace) {
  if (project_text == "on") return true;
  if (project_text == "off") return false;
  return workspace;
}

Result<bool, api::Failure> workspace_switch(const state::ControlPlaneState& state) {
  auto ws = config::load_workspace(config::store_for(state.root));
  if (!ws) return std::unexpected(api::error_body(500, ws.error().message));
  return ws->design.component_library;
}

Result<bool, api::Failure> is_enabled(const state::ControlPlaneState& state, std::optional<std::string_view> project) {
  auto ws = workspace_switch(state);
  if (!ws) return ws;
  // A question about one project returns before the shared root is touched, so one project's
  // switch does not change it for the rest.
  if (project && !project->empty()) return resolve_switch(project_switch(state, *project), *ws);
  mockup_library::set_library_root(*ws ? std::optional<fs::path>(library_root(state.root)) : std::nullopt);
  return *ws;
}

namespace {

// The root is handed to the mockup library after `open` succeeds, so a failed set-up leaves the
// earlier root in place. A standard exception becomes a 500 with a fixed sentence.
Result<fs::path, api::Failure> open_for_request(const state::ControlPlaneState& state) {
  const fs::path root = library_root(state.root);
  Result<void, ApiError> done;
  try {
    done = open(root);
  } catch (const std::exception&) {
    return std::unexpected(api::error_body(500, "the library task stopped"));
  }
  if (!done) return std::unexpected(error_reply(done.error()));
  mockup_library::set_library_root(root);
  return root;
}

}  // namespace

Result<fs::path, api::Failure> open_library(const state::ControlPlaneState& state) { return open_for_request(state); }

Result<fs::path, api::Failure> library_task(const state::ControlPlaneState& state) { return open_for_request(state); }

}  // namespace rez::component_library

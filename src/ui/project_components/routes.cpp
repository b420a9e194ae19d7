/*
 * Serves three routes over a project's components: list them, add some from the component library,
 * and save one into it. Each handler first turns the id into a project and its code folder, then
 * asks whether the library is on for that project. Listing goes on with the library off, while add
 * and save stop there. The work itself is done by list_components, resolve_add_request and
 * save_to_library; the handlers turn errors into replies and record each successful change. The
 * router registers guarded wrappers, so an exception thrown by a handler becomes a 500 reply.
 */
#include "ui/project_components/routes.hpp"

#include <system_error>

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "project/project_store/handler_steps.hpp"
#include "repo/repofs/repofs.hpp"
#include "ui/component_library/library.hpp"
#include "ui/design_file/design_file.hpp"
#include "ui/project_components/add.hpp"
#include "ui/project_components/list.hpp"
#include "ui/project_components/save.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::project_components {

namespace {

namespace fs = std::filesystem;
using Id = api::Param<"id">;

api::Failure refusal(const ComponentsError& e) {
  auto [body, status] = error_reply(e);
  return api::Failure(api::Refusal{status, std::move(body)});
}

struct Resolved {
  project::Project project;
  fs::path root;
};

// The project behind :id and the folder that holds its code.
Result<Resolved, api::Failure> resolve_project(api::Context& cx, const Id& id) {
  // The Settings key is refused before the lookup, so the caller gets this message and not
  // whatever find_project would answer.
  if (project::is_settings_key(id.value))
    return std::unexpected(api::error_body(400, "the Settings workspace is not a project: it has no components"));
  auto p = api::find_project(cx.state().root, id.value);
  if (!p) return std::unexpected(api::error_body(p.error().status, std::move(p.error().message)));
  auto root = repofs::resolve_root(cx.state().root, *p, cx.state().worktrees.get());
  if (!root) return std::unexpected(api::error_body(400, std::move(root.error().message)));
  return Resolved{std::move(*p), std::move(*root)};
}

Result<json::Value, api::Failure> list_route(api::Context& cx, const Id& id) {
  auto found = resolve_project(cx, id);
  if (!found) return std::unexpected(std::move(found.error()));
  // A project that never set the flag counts as false, both for the walk and in the reply.
  const bool submodules = found->project.meta.stories_in_submodules.value_or(false);
  auto on = component_library::is_enabled(cx.state(), id.value);
  if (!on) return std::unexpected(std::move(on.error()));
  // With the library off, this and listing stay empty and list_components gets a null pointer. A
  // library that is on but fails to open fails the whole request.
  std::optional<fs::path> library;
  if (*on) {
    auto opened = component_library::open_library(cx.state());
    if (!opened) return std::unexpected(std::move(opened.error()));
    library = std::move(*opened);
  }
  std::optional<json::Value> listing;
  if (library) listing = json::Value(component_library::listing_json(component_library::list(*library)));
  json::Object list = list_components(found->root, library, listing ? &*listing : nullptr, submodules);
  if (auto folders = component_folders(found->root)) limit_to_target_folders(list, *folders);
  list.set("storiesInSubmodules", json::Value(submodules));
  std::error_code ec;
  // symlink_status does not follow links, so a .gitmodules that is a dangling link still counts.
  // Because ec is passed, a missing file gives false and no exception.
  list.set("hasSubmodules", json::Value(fs::exists(fs::symlink_status(found->root / ".gitmodules", ec))));
  return json::Value(std::move(list));
}

// The library folder of a changing route: 409 while it is off.
Result<fs::path, api::Failure> library_for_change(api::Context& cx, const Id& id) {
  auto on = component_library::is_enabled(cx.state(), id.value);
  if (!on) return std::unexpected(std::move(on.error()));
  if (!*on) return std::unexpected(component_library::off_reply());
  return component_library::open_library(cx.state());
}

Result<json::Value, api::Failure> add_route(api::Context& cx, const AddRequest& body, const Id& id) {
  auto found = resolve_project(cx, id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto library = library_for_change(cx, id);
  if (!library) return std::unexpected(std::move(library.error()));
  const std::string starting = design_file::seed_text(found->project);
  const json::Value listing(component_library::listing_json(component_library::list(*library)));
  auto reply = resolve_add_request(found->root, *library, listing, body, starting);
  if (!reply) return std::unexpected(refusal(reply.error()));
  json::Object args;
  // The summary is taken before reply is moved into the answer. Both keys are read unchecked, so a
  // successful add has to return them.
  args.set("mode", *reply->find("mode"));
  args.set("referenced", *reply->find("referenced"));
  // The record holds a count in place of the list, so 3 copied entries become 3. Without an array
  // it holds a default json::Value.
  const auto* copied = reply->find("copied");
  args.set("copied", copied && copied->is_array() ? json::Value(static_cast<std::uint64_t>(copied->as_array().size()))
                                                  : json::Value());
  (void)api::record_change(cx.state().root, id.value, "component_add", json::Value(std::move(args)));
  return json::Value(std::move(*reply));
}

Result<json::Value, api::Failure> save_route(api::Context& cx, const SaveRequest& body, const Id& id) {
  auto found = resolve_project(cx, id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto library = library_for_change(cx, id);
  if (!library) return std::unexpected(std::move(library.error()));
  auto reply = save_to_library(found->root, *library, id.value, body);
  if (!reply) return std::unexpected(refusal(reply.error()));
  // save_to_library sets both keys whenever it succeeds, so they are dereferenced without a test.
  // The result of record_change is dropped: a failure it returns does not turn a finished save
  // into an error.
  json::Object args{{"id", *reply->find("id")}, {"storyGenerated", *reply->find("storyGenerated")}};
  (void)api::record_change(cx.state().root, id.value, "component_save", json::Value(std::move(args)));
  return json::Value(std::move(*reply));
}

// A route's work that ends without a result (it threw) answers 500 "the
// task stopped"; the writes an add had made are undone by its own step.
template <auto Route, class... Args>
Result<json::Value, api::Failure> guarded(api::Context& cx, const Args&... args) {
  try {
    // A handler's own refusals are returned values and pass through unchanged; only exceptions
    // reach the catch below.
    return Route(cx, args...);
  } catch (...) {
    return std::unexpected(api::error_body(500, "the task stopped"));
  }
}

// The wrappers spell out the parameter types that guarded deduces, which gives router ordinary
// functions whose address it can take.
Result<json::Value, api::Failure> list_guarded(api::Context& cx, const Id& id) { return guarded<&list_route>(cx, id); }
Result<json::Value, api::Failure> add_guarded(api::Context& cx, const AddRequest& body, const Id& id) {
  return guarded<&add_route>(cx, body, id);
}
Result<json::Value, api::Failure> save_guarded(api::Context& cx, const SaveRequest& body, const Id& id) {
  return guarded<&save_route>(cx, body, id);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/components", &list_guarded);
  routes.post("/api/projects/:id/components/add", &add_guarded);
  routes.post("/api/projects/:id/components/save-to-library", &save_guarded);
}

}  // namespace rez::project_components

/*
 * Maps the story viewer's HTTP calls to the service functions. Start and publish first turn `:lib`
 * into a folder through storybook_library, which may refuse, and then report a failure of the
 * service itself as a 400 with its message. State and stop take no library, as the service keeps
 * one viewer at a time.
 */
#include "ui/storybook_service/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "ui/harness_server/registry.hpp"
#include "ui/component_library/library.hpp"
#include "ui/storybook_service/queries.hpp"
#include "ui/storybook_service/service.hpp"

namespace rez::storybook_service {

namespace fs = std::filesystem;

namespace {

// The library folder behind `:lib`, or the refusal.
Result<fs::path, api::Failure> storybook_library(api::Context& cx, const std::string& lib) {
  // The refusals go from the request to the settings: 400 for a malformed name, 501 for a library
  // other than "global", and 409 when the component library is switched off.
  if (auto name = harness_server::parse_library(lib); !name) return std::unexpected(api::error_body(400, name.error().message));
  if (lib != "global")
    return std::unexpected(api::error_body(501, "a project's own Storybook is opened from its own repository (50.57-T91)"));
  auto on = component_library::is_enabled(cx.state(), std::nullopt);
  if (!on) return std::unexpected(std::move(on.error()));
  if (!*on)
    return std::unexpected(
        api::error_body(409, "the component library is off (Settings, Components); turn it on to open its Storybook"));
  return component_library::library_task(cx.state());
}

json::Value get_storybook(api::Context& cx, const StorybookQuery& q) {
  // Runs before the status is read, so an MCP entry left in the catalogue with no viewer running
  // is removed by a plain look at the state.
  drop_stale_registration(cx.state().root);
  // Only "1" and "true" count as a touch; another value, or none, reads the state without moving
  // the idle stop.
  return status(q.touch && (*q.touch == "1" || *q.touch == "true"));
}

// The guarded stop waits for a start under way to finish, so it does not miss the viewer being
// started.
json::Value stop_storybook(api::Context&) { return stop_guarded(); }

Result<json::Value, api::Failure> start_storybook(api::Context& cx, const api::Param<"lib">& lib) {
  auto folder = storybook_library(cx, lib.value);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto started = start(lib.value, *folder, cx.state().root);
  if (!started) return std::unexpected(api::error_body(400, started.error().message));
  return std::move(*started);
}

Result<json::Value, api::Failure> publish_storybook(api::Context& cx, const api::Param<"lib">& lib) {
  auto folder = storybook_library(cx, lib.value);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto published = publish(*folder);
  if (!published) return std::unexpected(api::error_body(400, published.error().message));
  return json::Value(json::Object{{"path", published->path.string()}, {"log", published->log}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/components/storybook", &get_storybook);
  routes.post("/api/components/storybook/stop", &stop_storybook);
  routes.post("/api/components/storybook/:lib/start", &start_storybook);
  routes.post("/api/components/storybook/:lib/publish", &publish_storybook);
}

}  // namespace rez::storybook_service

/*
 * Answers the two harness requests with the status of a library's harness. Both handlers go
 * through harness_answer, which has locate turn the library name into a HarnessLocation or into
 * one of two plain reasons for having no harness. It then gets the listener's port, asks for a
 * build where one is due, and reads the status for the reply. Failures come back as api::Failure
 * values.
 */
#include "ui/harness_server/routes.hpp"

#include <variant>

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "repo/repofs/repofs.hpp"
#include "ui/component_harness/listing.hpp"
#include "ui/component_library/library.hpp"
#include "ui/harness_server/build.hpp"
#include "ui/harness_server/listener.hpp"
#include "ui/harness_server/registry.hpp"

namespace rez::harness_server {

namespace fs = std::filesystem;

namespace {

struct Off {};
struct NoStories {};
using Located = std::variant<HarnessLocation, Off, NoStories>;

Result<Located, api::Failure> locate(const state::ControlPlaneState& state, const std::string& lib) {
  const fs::path& root = state.root;
  auto folder = parse_library(lib);
  if (!folder) return std::unexpected(api::error_body(400, folder.error().message));
  if (lib == "global") {
    auto on = component_library::is_enabled(state, std::nullopt);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return Off{};
    auto ready = component_library::library_task(state);
    if (!ready) return std::unexpected(std::move(ready.error()));
    return library_location(*ready);
  }
  // `project:` is eight characters, so `project:abc` leaves the id `abc`. The cut counts on
  // parse_library having refused names of another form, since substr throws on a name shorter than
  // eight characters.
  const std::string id = lib.substr(8);
  auto project = project::get(root, id);
  if (!project) return std::unexpected(api::error_body(404, project.error().message));
  if (id == "__settings__") return std::unexpected(api::error_body(400, "the Settings workspace has no stories of its own"));
  auto on = component_library::is_enabled(state, id);
  if (!on) return std::unexpected(std::move(on.error()));
  // This comes before the code folder is resolved, so a project that is switched off answers Off
  // even when its folder cannot be found.
  if (!*on) return Off{};
  auto code = repofs::resolve_root(root, *project, nullptr);
  if (!code) return std::unexpected(api::error_body(400, code.error().message));
  // One stories file is enough, so the search stops at the first match. With none, no shell
  // location is worked out.
  bool any = false;
  for (const auto& rel : component_harness::list_project_files(*code)) {
    auto slash = rel.rfind('/');
    if (component_harness::is_stories_file_name(slash == std::string::npos ? rel : rel.substr(slash + 1))) {
      any = true;
      break;
    }
  }
  if (!any) return NoStories{};
  auto shell = shell_location(lib, *code);
  if (!shell) return std::unexpected(api::error_body(400, shell.error().message));
  return *shell;
}

Result<json::Value, api::Failure> harness_answer(api::Context& cx, const std::string& lib, bool always_build) {
  auto located = locate(cx.state(), lib);
  if (!located) return std::unexpected(std::move(located.error()));
  // Off and None are ordinary answers, not errors. They return before ensure_listener, so asking
  // about such a library neither needs a port nor requests a build.
  if (std::holds_alternative<Off>(*located)) return off_status(lib, HarnessState::Off);
  if (std::holds_alternative<NoStories>(*located)) return off_status(lib, HarnessState::None);
  const HarnessLocation& loc = std::get<HarnessLocation>(*located);
  const std::uint16_t failure_status = always_build ? 400 : 500;
  auto port = ensure_listener();
  if (!port) return std::unexpected(api::error_body(failure_status, port.error().message));
  if (always_build) {
    if (auto asked = request_build(lib, loc); !asked) return std::unexpected(api::error_body(400, asked.error().message));
  } else {
    auto first = status(lib, *port);
    if (!first) return std::unexpected(api::error_body(500, first.error().message));
    // A GET asks for a build in the `idle` state alone; any other state is returned as it stands,
    // so repeated polling does not pile up requests. The result of the request is dropped because
    // the status read below is the answer.
    if (first->as_object().find("state")->as_string() != "idle") return std::move(*first);
    (void)request_build(lib, loc);
  }
  auto now = status(lib, *port);
  if (!now) return std::unexpected(api::error_body(failure_status, now.error().message));
  return std::move(*now);
}

Result<json::Value, api::Failure> get_harness(api::Context& cx, const api::Param<"lib">& lib) {
  return harness_answer(cx, lib.value, false);
}

Result<json::Value, api::Failure> build_harness(api::Context& cx, const api::Param<"lib">& lib) {
  return harness_answer(cx, lib.value, true);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/components/harness/:lib", &get_harness);
  routes.post("/api/components/harness/:lib/build", &build_harness);
}

}  // namespace rez::harness_server

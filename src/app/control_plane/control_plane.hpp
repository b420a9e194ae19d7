#pragma once
// The control-plane task: the per-process services that go with it, the
// router, and HTTP served on the loopback socket until the stop signal
// (listen.hpp: the one declaration that needs Asio).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"
#include "control/state/state.hpp"

namespace rez::router {
class Router;
}

namespace rez::api {
struct ModuleRouter;
}

namespace rez::control_plane {

inline constexpr std::uint16_t kDefaultPort = 7421;

// REZ_API_PORT as a port, else 7421.
std::uint16_t port();

// The whole route table with this process's layers (blocking pool, request
// log, process mode, desktop forwarding, storage-boot guard) and every
// module's routes bound. Fails, naming the path, when the table is
// inconsistent, and with the module's sentence when a module binds wrongly.
Result<std::shared_ptr<router::Router>> build(std::shared_ptr<state::ControlPlaneState> st);

// The workspace save's checks of the settings blocks the engines own
// (config::set_engine_checks): build() fills them, and so does any program
// that saves or checks workspaces without the router (rezdev).
void install_workspace_checks();
// The project's hooks into the seats' MCP servers and materialising and the
// shells' checks (project::set_engine_hooks): build() fills them, as any
// program or test that changes projects without the router may.
void install_project_hooks();
// Fills the project floor's MDX check (mdx_hook::set_checker) with the real
// checker of ui/mdx_check: build() runs it, and so does any program that
// writes projects' records without serving (rezdev).
void install_mdx_check();
// Fills the hooks through which the floors below the project model (the
// split layout, the file-system side, git) read projects, the workspace's
// folders and the signed-in person; build() runs it, and so does any other
// program that writes projects' records without serving (rezdev).
void fill_project_readers();

// The modules whose routers build() runs, one per line, in order.
std::span<const api::ModuleRouter> module_routers();

// The service of the loopback listener: the router behind every layer; only
// loopback Host names are answered. A broken route table stops the process.
std::shared_ptr<http::Service> make_service(std::shared_ptr<state::ControlPlaneState> st);
// The service of the remote listener: its own copy of the router, every
// request marked remote, and the remote side's own answer for paths that no
// route matches (outside the layers).
std::shared_ptr<http::Service> make_remote_service(std::shared_ptr<state::ControlPlaneState> st);

// Start-up's machine-token step: makes and stores the token when there is
// none. When the secrets file cannot be used or written (it is then left as
// it is), "[machine-token] could not persist the token: {error}" goes to the
// console, naming the file and what to do, and the health answer carries a
// failed row of kind once named kMachineTokenRow with that sentence as its
// detail; machine-token credentials are refused meanwhile. A loose secrets
// file tightened to 0600, and a stored token with white space around it,
// are one console line each.
inline constexpr std::string_view kMachineTokenRow = "machine-token";
void ensure_machine_token();

// While the store start-up's last decision is blocked, the 503 body of a
// request the gate keeps from its route ({"error": the report's message,
// "storage", "options"}); else none. Read on every request, without a lock.
std::optional<json::Value> storage_boot_report();

}  // namespace rez::control_plane

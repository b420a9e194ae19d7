#pragma once
// The system bar's three routes: GET /api/system/readings,
// GET /api/system/agent-usage and GET /api/system/terminals/:id/usage.
#include <string_view>

#include "net/http/http.hpp"

namespace rez::state {
struct ControlPlaneState;
}
namespace rez::api {
class Routes;
}

namespace rez::sysbar {

// The readings of the machine; a reading that fails still answers 200, with
// {"error": "the machine could not be read: ..."}.
http::Response readings(const state::ControlPlaneState& st);
// The agents' plan usage; a failed reading answers 200 with {"accounts": [],
// "error": "the agents' usage could not be read: ..."}.
http::Response agent_usage(const state::ControlPlaneState& st);
// One terminal's usage; an id that matches no terminal answers 200 with
// notRunning; a failed reading answers 500 with its text.
http::Response terminal_usage(const state::ControlPlaneState& st, std::string_view id);

// Binds the three routes.
void router(api::Routes& routes);

}  // namespace rez::sysbar

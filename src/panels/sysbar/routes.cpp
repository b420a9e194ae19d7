/*
 * Answers the system bar's requests by calling a reading function, writing its result as JSON and
 * turning any exception into a reply instead of letting it escape. The public handlers take the
 * state directly, and thin route wrappers unpack it from the request context. The router binds
 * those wrappers to their paths.
 */
#include "panels/sysbar/routes.hpp"

#include "base/fault/fault.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "panels/sysbar/agent_usage.hpp"
#include "panels/sysbar/readings.hpp"
#include "panels/sysbar/terminal_usage.hpp"
#include "terminals/pty/pty.hpp"
#include "control/errors/errors.hpp"

namespace rez::sysbar {

namespace {

http::Response error_object(std::string text) { return api::error_reply(200, std::move(text)); }

}  // namespace

http::Response readings(const state::ControlPlaneState& st) {
  try {
    return http::Response::json_text(200, json::to_json(read_machine(st)));
  } catch (...) {
    return error_object("the machine could not be read: " + fault::caught("system readings"));
  }
}

http::Response agent_usage(const state::ControlPlaneState& st) {
  AgentUsageReply reply;
  try {
    reply.accounts = read_agent_usage(st.root);
  } catch (...) {
    // Leaves the list empty beside the error text; control then falls through to the return shared
    // with the successful case.
    reply.accounts.clear();
    reply.error = "the agents' usage could not be read: " + fault::caught("agent plan usage");
  }
  return http::Response::json_text(200, json::to_json(reply));
}

http::Response terminal_usage(const state::ControlPlaneState& st, std::string_view id) {
  try {
    // The three-argument overload builds the reply from the terminals listed at this moment; this
    // two-argument one only wraps it in a response.
    return http::Response::json_text(200, json::to_json(terminal_usage(st.root, id, pty::list_terminals())));
  } catch (...) {
    return http::Response::text(500, "the terminal's usage could not be read: " + fault::caught("terminal usage"));
  }
}

namespace {

http::Response readings_route(api::Context& cx) { return readings(cx.state()); }
http::Response agent_usage_route(api::Context& cx) { return agent_usage(cx.state()); }
// The parameter name "id" must match the ":id" segment in the bound path.
http::Response terminal_usage_route(api::Context& cx, const api::Param<"id">& path_id) {
  return terminal_usage(cx.state(), path_id.value);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/system/readings", &readings_route);
  routes.get("/api/system/agent-usage", &agent_usage_route);
  routes.get("/api/system/terminals/:id/usage", &terminal_usage_route);
}

}  // namespace rez::sysbar

#pragma once
// Who a graph write made through the control plane is written as. The
// verified credential decides: the machine token's window is
// "person:owner", its command line "person:cli"; an agent grant is
// "agent:<its seat>"; anything else (the terminal credential, a tool naming
// itself the MCP server) is an agent, named by `x-rez-agent` when that
// header is a clean name, else "agent:mcp". Headers never make a caller a
// person.
#include <optional>
#include <string>
#include <string_view>

#include "control/actor/actor.hpp"

namespace rez::graph_api {

// The rule on its inputs: the verified credential, the actor name of the
// request and its `x-rez-agent` header.
std::string actor_text(actor::Credential credential, std::string_view name,
                       std::optional<std::string_view> agent_header);
// The same for the request whose handler runs on this thread.
std::string request_actor(const http::Headers& headers);

}  // namespace rez::graph_api

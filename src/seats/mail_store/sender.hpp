#pragma once
// Whom a mail request speaks for: under an agent grant the grant's address,
// whatever the request claims; else the agent `x-rez-agent` names, else the
// name the body gives. Also the coordinator of a seat an agent starts.
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::http {
class Headers;
}

namespace rez::agent_mail {

// The agent `x-rez-agent` names, if it is a usable agent name.
std::optional<std::string> header_agent(const http::Headers& headers);
// The address the request speaks for, or none. A claim that differs from
// the grant's address is logged, once a minute for each pair.
std::optional<std::string> resolve_sender(const http::Headers& headers, std::optional<std::string_view> body_name);
// The same with the grant's address read beforehand (none: no grant), for
// code that runs away from the request's own thread.
std::optional<std::string> resolve_sender(const http::Headers& headers, std::optional<std::string_view> body_name,
                                          const std::optional<std::string>& grant);
// The address, or "who is this? ...".
Result<std::string> require_sender(const http::Headers& headers, std::optional<std::string_view> body_name);

}  // namespace rez::agent_mail

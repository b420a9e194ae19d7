#pragma once
// The agent-mail routes under /api/projects/:id/agent-mail: the worker's own
// address, the roster and message list, the report, the question, the
// answer, the inbox and the wait on an answer. Failures answer
// {"error": sentence} with a status chosen from the sentence.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
class Failure;
}  // namespace rez::api
namespace rez::http {
class Headers;
}

namespace rez::agent_mail {

// The agent `x-rez-agent` names, if it is a usable agent name.
std::optional<std::string> header_agent(const http::Headers& headers);
// The address a request speaks for: under an agent grant the grant's
// address whatever is claimed (a different claim is logged, once a minute
// per pair); else the header's name, else the body's; else none.
std::optional<std::string> resolve_sender(const http::Headers& headers, std::optional<std::string_view> body_name);
// The address, or "who is this? ...".
Result<std::string> require_sender(const http::Headers& headers, std::optional<std::string_view> body_name);
// The answer of a store failure: 403, 404, 409, 500 or 400 by its sentence.
api::Failure error_response(std::string text);

void router(api::Routes& routes);

}  // namespace rez::agent_mail

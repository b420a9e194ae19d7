#pragma once
// The agent-mail routes under /api/projects/:id/agent-mail: the worker's own
// address, the roster and message list, the report, the question, the
// answer, the inbox and the wait on an answer. Failures answer
// {"error": sentence} with a status chosen from the sentence.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
class Failure;
}  // namespace rez::api

namespace rez::agent_mail {

// The answer of a store failure: 403, 404, 409, 500 or 400 by its sentence.
api::Failure error_response(std::string text);

void router(api::Routes& routes);

// Held requests (a wait on an answer, a held inbox read) parked until mail
// changes or their deadline: for tests that act once a request waits.
std::size_t parked_waits();

}  // namespace rez::agent_mail

#pragma once
// The agent-mail routes under /api/projects/:id/agent-mail: the worker's own
// address, the roster and message list, the report, the question, the
// answer, the inbox and the wait on an answer. Failures answer
// {"error": sentence} with a status chosen from the sentence.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
class Failure;
}  // namespace rez::api

namespace rez::agent_mail {

// GET /api/projects/:id/agent-mail: the worker roster and the messages,
// narrowed by recipient, sender and kind.
struct MailListQuery {
  std::optional<std::string> to;       // a recipient's name
  std::optional<std::string> from;     // a sender's name
  std::optional<std::string> kind;     // a message kind (seat_event, say)
  std::optional<std::uint64_t> limit;  // the most messages wanted
  static constexpr bool kQuery = true;
  static const json::Record<MailListQuery>& json_record();
};

// The answer of a store failure: 403, 404, 409, 500 or 400 by its sentence.
api::Failure error_response(std::string text);

void router(api::Routes& routes);

// Held requests (a wait on an answer, a held inbox read) parked until mail
// changes or their deadline: for tests that act once a request waits.
std::size_t parked_waits();

}  // namespace rez::agent_mail

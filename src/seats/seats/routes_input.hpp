#pragma once
// The routes that type into, press keys in, wait on and read seats and
// panes: POST /api/agents/:name/prompt, /keys and /wait, GET
// /api/agents/:name/output and GET /api/agents/panes/:pane_id/output.
// Failures answer {"error": sentence} under the status of the sentence's
// leading code.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
template <class R>
class Async;
}
namespace rez::http {
struct Response;
}

namespace rez::seats {

struct AgentPromptBody {
  std::string text;
  bool wait = true;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> lines;
  static const json::Record<AgentPromptBody>& json_record();
};

struct KeysBody {
  std::vector<std::string> keys;
  static const json::Record<KeysBody>& json_record();
};

struct AgentWaitBody {
  std::vector<std::string> until;
  std::optional<std::uint64_t> timeout_ms;
  static const json::Record<AgentWaitBody>& json_record();
};

// Binds the five routes on the seats module's router.
void input_routes(api::Routes& routes);

}  // namespace rez::seats

namespace rez::api {

// The prompt step of a named seat: the text typed and submitted, then, with
// `wait`, the wait until the seat is idle, done or blocked, and the answer
// (its output when waiting; the dialog's screen when blocked).
Async<http::Response> agent_prompt(std::string name, seats::AgentPromptBody body,
                                   std::shared_ptr<const std::atomic<bool>> gone);

}  // namespace rez::api

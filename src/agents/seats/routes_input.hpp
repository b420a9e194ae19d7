#pragma once
// The routes that type into, press keys in, wait on and read seats and
// panes: POST /api/agents/:name/prompt, /keys and /wait, GET
// /api/agents/:name/output and GET /api/agents/panes/:pane_id/output.
// Failures answer {"error": sentence} under the status of the sentence's
// leading code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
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

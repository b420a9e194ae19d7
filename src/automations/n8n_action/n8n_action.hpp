#pragma once
// The n8n action: an automation makes an n8n workflow run (as the editor
// runs it, or through its production webhook with the header secret), or
// switches it on or off. A run that starts an execution follows it for a
// minute, then the engine's polls follow it until it ends, for at most two
// hours; a cancelled run asks n8n to stop the execution.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automations/n8n/client.hpp"
#include "automations/registry.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::n8n_action {

// The action object of kind "n8n".
struct N8nSpec {
  std::string kind;
  std::string workflow_id;
  std::string mode = "editor";
  std::optional<json::Value> body;
  static const json::Record<N8nSpec>& json_record();
};

// "action.workflowId: an n8n workflow id (letters, digits, - and _), got
// \"<id>\"" for a text id that breaks the rule; nothing otherwise.
std::vector<std::string> check(const json::Value& action);

// What the workflow receives: the body (its texts rendered with the run's
// parameters) or the parameters themselves, with the trigger's data as
// `untrustedPayload`; the rendering's sentence when it fails.
Result<json::Value> payload_of(const std::optional<json::Value>& body, const json::Value& params,
                               const std::optional<json::Value>& trigger);

// The outcome of an n8n client failure.
automations::ActionOutcome from_n8n_error(const n8n::N8nError& e);

struct Setup {
  const n8n::N8nSecrets* secrets = nullptr;  // the vault's n8n entries when none
  std::chrono::milliseconds follow_inline{60000};
  std::int64_t follow_limit_secs = 7200;
  std::chrono::milliseconds find_execution{8000};
  std::function<std::int64_t()> now_ms;
};

std::shared_ptr<automations::AutomationAction> make_action(Setup setup = {});
void register_action();

}  // namespace rez::n8n_action

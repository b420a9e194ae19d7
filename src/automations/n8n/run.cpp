// A workflow run now, by hand, through n8n's MCP tool, whatever its trigger.
#include <chrono>
#include <thread>

#include "automations/n8n/client.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::n8n {

namespace {

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

}  // namespace

// Collects everything that can be missing (a valid id, the API key, the MCP token, the workflow
// itself) before starting anything. Then it picks a trigger, starts the run and waits briefly for
// its status.
N8nResult<json::Value> run_workflow(const N8nSecrets& secrets, std::string_view workflow_id,
                                    const std::optional<json::Value>& payload, const std::function<bool()>& stop) {
  if (auto ok = check_id(workflow_id); !ok) return n8n_fail(std::move(ok.error()));
  auto client = api_key(secrets);
  if (!client) return n8n_fail(std::move(client.error()));
  auto token = secrets.get("mcp_token");
  if (!token) return n8n_fail(N8nError::not_connected("REZ holds no n8n MCP token — connect n8n first"));
  auto workflow = public_request(*client, "GET", "/workflows/" + std::string(workflow_id));
  if (!workflow) return n8n_fail(std::move(workflow.error()));

  // Points into `workflow`, which must stay alive and unchanged for as long as the trigger is read
  // below.
  const json::Value* trigger = nullptr;
  std::string trigger_type;
  if (const auto* nodes = workflow->find("nodes"); nodes && nodes->is_array()) {
    for (const auto& node : nodes->as_array()) {
      if (const auto* d = node.find("disabled"); d && d->is_bool() && d->as_bool()) continue;
      const auto* type = node.find("type");
      if (!type || !type->is_string()) continue;
      const std::string lower = text::ascii_lower(type->as_string());
      // Compares only the end of the lower-cased type, so a package prefix does not matter:
      // "x.scheduleTrigger" matches. The first enabled match in node order wins, with no
      // preference among the three kinds.
      if (ends_with(lower, "manualtrigger") || ends_with(lower, "webhook") || ends_with(lower, "scheduletrigger")) {
        trigger = &node;
        trigger_type = lower;
        break;
      }
    }
  }
  if (!trigger) return n8n_fail(N8nError::invalid("this workflow has no trigger REZ can run (manual, webhook or schedule)"));

  const auto* name = trigger->find("name");
  json::Object args{{"workflowId", std::string(workflow_id)},
                    {"executionMode", "manual"},
                    {"triggerNodeName", name && name->is_string() ? name->as_string() : std::string()}};
  // Only a webhook trigger receives the payload; for a manual or schedule trigger it is not used.
  // Without a payload or a method the data is GET with an empty object as body.
  if (ends_with(trigger_type, "webhook")) {
    const json::Value* params = trigger->find("parameters");
    const json::Value* method = params ? params->find("httpMethod") : nullptr;
    json::Object data{{"method", method && method->is_string() ? method->as_string() : std::string("GET")},
                      {"body", payload ? *payload : json::Value(json::Object{})}};
    args.push_back("inputs", json::Object{{"webhookData", std::move(data)}});
  }

  // `args` is copied rather than moved, because the same arguments may be sent again below.
  auto ran = execute_workflow(*token, json::Value(args));
  // Recognises this refusal by its wording, in lower case, since the status is the same 400 as for
  // other tool errors. Access is then switched on and the run tried once more; a second refusal is
  // returned as it is.
  if (!ran && ran.error().kind == N8nError::Kind::BadStatus &&
      text::ascii_lower(ran.error().message).find("not available in mcp") != std::string::npos) {
    if (auto enabled = enable_mcp_access(secrets, workflow_id); !enabled) return n8n_fail(std::move(enabled.error()));
    ran = execute_workflow(*token, json::Value(args));
  }
  if (!ran) return n8n_fail(std::move(ran.error()));

  json::Value execution_id;
  // A numeric id such as 57 is written out as the text "57", so the check below and the request
  // path can use it.
  if (const auto* e = ran->find("executionId"); e && !e->is_null())
    execution_id = e->is_string() ? *e : json::Value(json::write(*e));
  json::Object result{{"workflowId", std::string(workflow_id)}, {"executionId", execution_id}, {"status", "started"}};

  if (execution_id.is_string() && is_valid_id(execution_id.as_string())) {
    const std::string path = "/executions/" + execution_id.as_string() + "?includeData=false";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With 400 ms of sleep in each round, at most 25 rounds start within the ten seconds. An empty
    // `stop` is not called; a set one is asked between rounds, so it can take effect one sleep and
    // one request late.
    while (std::chrono::steady_clock::now() < deadline && !(stop && stop())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      auto seen = public_request(*client, "GET", path);
      // The run has already started, so a failed status request only ends the wait and "started"
      // stands, as it does when the time runs out.
      if (!seen) break;
      if (!seen->is_object()) continue;
      const auto* s = seen->find("status");
      const std::string status = s && s->is_string() ? s->as_string() : std::string();
      const auto* f = seen->find("finished");
      const bool finished = f && f->is_bool() && f->as_bool();
      // These statuses mean the run is still going, unless `finished` is true. Any other status,
      // such as "error", ends the wait and is reported in the result, not as a failure of this
      // call.
      if ((status.empty() || status == "new" || status == "running" || status == "waiting") && !finished) continue;
      result.set("status", status);
      break;
    }
  }
  return json::Value(std::move(result));
}

}  // namespace rez::n8n

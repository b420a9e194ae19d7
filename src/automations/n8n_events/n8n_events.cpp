/*
 * Turns n8n's failed executions into events for the trigger system. Each poll fetches a listing,
 * keeps the records whose status is error or crashed, and lets event_of build an event with its
 * id, names and payload; a listing that fails becomes one readable sentence instead. No look
 * remembers an earlier one, so an execution is given again for as long as it stays in the listing.
 * One shared source serves the process and is registered wrapped in a watcher.
 */
#include "automations/n8n_events/n8n_events.hpp"

#include "automations/n8n/executions.hpp"
#include "automations/n8n/secrets.hpp"
#include "base/text/text.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::n8n_events {

namespace {

// A missing member becomes null, so the payload keeps the same keys for every execution.
json::Value copied(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m ? *m : json::Value();
}

// Known vault values hidden, at most 2,000 characters (then "…"), of which
// the first 1,000 are kept.
std::string capped_message(std::string_view text) {
  // Hiding comes before cutting: a secret cut in half would no longer match its known value.
  std::string s = known_values::redact_known_values(text);
  if (text::char_count(s) > 2000) s = std::string(text::truncate_chars(s, 2000)) + "…";
  return std::string(text::truncate_chars(s, 1000));
}

}  // namespace

// Does not look at the status; poll has filtered by then. A missing workflow id is kept as an
// empty text, in the names and the page address alike.
std::optional<event_sources::SourceEvent> event_of(std::string_view base, const json::Value& e) {
  const auto id = n8n::field_text(e, "id");
  if (!id || id->empty()) return std::nullopt;
  const std::string workflow = n8n::field_text(e, "workflowId").value_or("");
  const auto name = n8n::field_text(e, "workflowName");
  const json::Value* node = n8n::at_pointer(e, "/error/node");
  const json::Value* message = n8n::at_pointer(e, "/error/message");
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  json::Object payload;
  payload.push_back("workflowId", workflow);
  payload.push_back("workflowName", name ? json::Value(*name) : json::Value());
  payload.push_back("executionId", *id);
  for (std::string_view m : {"status", "mode", "startedAt", "stoppedAt"}) payload.push_back(std::string(m), copied(e, m));
  payload.push_back("node", node && node->is_string() ? *node : json::Value());
  payload.push_back("message", message && message->is_string() ? json::Value(capped_message(message->as_string())) : json::Value());
  payload.push_back("url", b + "/workflow/" + workflow + "/executions/" + *id);
  event_sources::SourceEvent ev;
  ev.id = *id;
  ev.names.push_back(workflow);
  if (name) ev.names.push_back(*name);
  ev.payload = json::Value(std::move(payload));
  return ev;
}

// The prefix counts towards the 300 characters, and the hiding covers the finished sentence.
std::string look_failure(const n8n::N8nError& e) {
  std::string s;
  switch (e.kind) {
    case n8n::N8nError::Kind::NotConnected:
      s = "REZ is not connected to n8n: " + e.message;
      break;
    case n8n::N8nError::Kind::BadStatus:
      s = "n8n answered " + std::to_string(e.status) + ": " + e.message;
      break;
    case n8n::N8nError::Kind::Invalid:
      s = e.message;
      break;
    case n8n::N8nError::Kind::Unreachable:
      s = "n8n is not answering: " + e.message;
      break;
  }
  return std::string(text::truncate_chars(known_values::redact_known_values(s), 300));
}

// The targets are ignored: every failure found is returned, and matching by name is left to the
// caller. A listing without an executions array is an empty batch, not an error.
Result<event_sources::PollBatch> N8nEvents::poll(const std::vector<event_sources::WatchTarget>&) {
  const std::string base = base_();
  auto listed = list_();
  if (!listed) return std::unexpected(look_failure(listed.error()));
  event_sources::PollBatch batch;
  const json::Value* all = listed->find("executions");
  if (!all || !all->is_array()) return batch;
  for (const auto& e : all->as_array()) {
    if (!e.is_object()) continue;
    const json::Value* st = e.find("status");
    if (!st || !st->is_string() || (st->as_string() != "error" && st->as_string() != "crashed")) continue;
    if (auto ev = event_of(base, e)) batch.events.push_back(std::move(*ev));
  }
  return batch;
}

std::shared_ptr<N8nEvents> shared() {
  // Built once, on the first call. The two functions run at each look, so the secrets and the
  // address are asked for anew each time.
  static const auto source = std::make_shared<N8nEvents>(
      [] { return n8n::list_executions(n8n::vault_secrets(), std::nullopt, std::nullopt, 100); },
      [] { return n8n::base_url(); });
  return source;
}

void register_source() { trigger_sources::register_source(std::make_shared<event_sources::EventWatcher>(shared())); }

}  // namespace rez::n8n_events

#pragma once
// The event source "n8n": every look reads n8n's newest executions and
// gives each failed one (status error or crashed) as an event, named by its
// workflow's id and name, its payload the execution's facts and its page.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "automations/event_sources/event_sources.hpp"
#include "automations/n8n/client.hpp"

namespace rez::n8n_events {

// One execution record as its event; none without an id.
std::optional<event_sources::SourceEvent> event_of(std::string_view base, const json::Value& execution);
// A failed look's sentence.
std::string look_failure(const n8n::N8nError& e);

// The newest executions of n8n ({"executions": [...]}), as the n8n client
// lists them; the tests give their own.
using ListExecutions = std::function<n8n::N8nResult<json::Value>()>;

class N8nEvents final : public event_sources::EventSource {
 public:
  N8nEvents(ListExecutions list, std::function<std::string()> base) : list_(std::move(list)), base_(std::move(base)) {}
  std::string kind() const override { return "event:n8n"; }
  std::string source_name() const override { return "n8n"; }
  std::chrono::milliseconds poll_interval() const override { return std::chrono::seconds(30); }
  bool holds_for_budget() const override { return true; }
  Result<event_sources::PollBatch> poll(const std::vector<event_sources::WatchTarget>& targets) override;

 private:
  ListExecutions list_;
  std::function<std::string()> base_;
};

// The process-wide source over the vault's n8n entries, registered as the
// watcher of "event:n8n".
std::shared_ptr<N8nEvents> shared();
void register_source();

}  // namespace rez::n8n_events

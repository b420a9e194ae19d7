#pragma once
// The process-wide automation registry: the parts the automation rows make
// known by name. Two tables hold shared objects that tell their own name;
// the third holds values under a name the caller gives.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::automations {

class Named {
 public:
  virtual ~Named() = default;
  virtual std::string name() const = 0;
};

// Each insert replaces (and releases) what was registered under the name.
void register_first(std::shared_ptr<Named> object);
void register_second(std::shared_ptr<Named> object);
void register_named(std::string_view name, std::any value);

std::shared_ptr<Named> find_first(std::string_view name);
std::shared_ptr<Named> find_second(std::string_view name);
std::any find_named(std::string_view name);

// ---- the engine slot and the kinds by name

// The running automation engine, as the modules around it hold it.
class Engine {
 public:
  virtual ~Engine() = default;
};

// The slot holds the engine while it runs in this process; a reader gets a
// reference of its own, usable after the slot is cleared.
void set_engine(std::shared_ptr<Engine> engine);
std::shared_ptr<Engine> engine();
void clear_engine();

// Action kinds ("n8n") and trigger kinds ("webhook", "event") are the first
// and second tables; none for an unknown kind.
inline std::shared_ptr<Named> registered_action(std::string_view kind) { return find_first(kind); }
inline std::shared_ptr<Named> registered_trigger(std::string_view kind) { return find_second(kind); }
// The names registered in each table, in ascending byte order.
std::vector<std::string> action_kinds();
std::vector<std::string> trigger_kinds();
// The event sources a trigger may name, in the order the catalogue lists them.
inline constexpr std::string_view kEventSources[] = {"bus", "artifacts", "n8n", "pipeline", "deploy"};
// One event source as the catalogue shows it, {available, reason}: available
// when the whole "event" kind is registered or "event:<source>" is; else
// reason "coming".
json::Value event_source_state(const std::vector<std::string>& trigger_kinds, std::string_view source);

// A problem of a trigger's settings: the field ("trigger.cron") and a sentence.
struct TriggerProblem {
  std::string field;
  std::string sentence;
};
using TriggerCheck = std::function<std::vector<TriggerProblem>(const std::any& settings)>;
// A check registered again under its kind replaces the first.
void register_trigger_check(std::string_view kind, TriggerCheck check);
// The check of a kind, or an empty function.
TriggerCheck trigger_check(std::string_view kind);

// ---- the action interface

// One run of an action as the engine hands it over: the run, the
// automation's document and where it runs, its values, and the engine's
// ways back (the cancel mark is read between steps; lines are the run's
// evidence as they come).
struct ActionRun {
  std::string run_id;
  // The projects root the engine serves.
  std::filesystem::path root;
  // The trigger's kind and who or what started the run ("agent:<name>" for
  // an agent).
  std::string trigger_kind = "manual";
  std::string trigger_by = "owner";
  std::string automation_id;
  std::optional<std::string> project;
  // The folder the action works in: the project's repository, else its own
  // folder; none for a machine-wide automation.
  std::optional<std::filesystem::path> folder;
  json::Value document;
  // The action object built again from the document's action record: its
  // `kind` first, then the kind's settings in their order. Each kind reads
  // its own settings record from it.
  json::Value action;
  json::Value params = json::Value(json::Object{});
  std::optional<json::Value> payload;
  std::function<bool()> cancelled;
};

// Where a run's work can be looked at: its kind ("workflow", "loop",
// "agent-run", "terminal", "n8n-execution"), a reference the kind reads and
// a label for a person.
struct Link {
  std::string kind, ref, label;
  bool operator==(const Link&) const = default;
};

// What an action answers: done, still going elsewhere (its link first in
// links, its status line, whether a person must act), failed, or not
// possible here.
struct ActionOutcome {
  enum class Kind { Done, Pending, Failed, Unavailable };
  Kind kind = Kind::Done;
  std::string summary;
  std::string error;
  std::vector<std::string> evidence;
  std::vector<Link> links;
  bool needs_person = false;
  bool cancelled = false;
  // Done, but the work it reports did not succeed (recorded as failed).
  bool failed = false;
};

// An action kind ("script"): the checks of its part of a document, a run
// started (blocking on the run's own thread), a pending one asked again,
// and a run stopped.
class AutomationAction : public Named {
 public:
  virtual std::vector<std::string> validate(const json::Value& action) const = 0;
  virtual ActionOutcome start(const ActionRun& run) = 0;
  // A pending run asked again with its link, on a thread that may block.
  virtual ActionOutcome poll(const ActionRun& run, const Link& link) {
    (void)run;
    (void)link;
    return ActionOutcome{ActionOutcome::Kind::Failed, {}, "this action does not wait on anything", {}, {}, false, false};
  }
  // The run in flight (inside start) stopped.
  virtual void cancel(std::string_view run_id) = 0;
  // A pending run ended from outside: the work its link names stopped; the
  // failure's sentence when it could not be.
  virtual std::optional<std::string> cancel_pending(const ActionRun& run, const Link& link) {
    (void)run;
    (void)link;
    return std::nullopt;
  }
};

// Registered as the action of its kind (the first table).
void register_action(std::shared_ptr<AutomationAction> action);
// The action registered for a kind; none for a kind no action has.
std::shared_ptr<AutomationAction> action_for(std::string_view kind);

}  // namespace rez::automations

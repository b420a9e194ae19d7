#pragma once
// The process-wide automation registry: the parts the automation rows make
// known by name. Two tables hold shared objects that tell their own name;
// the third holds values under a name the caller gives.
#include <any>
#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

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

}  // namespace rez::automations

/*
 * Keeps the process-wide tables in which automation code looks things up, and turns commit records
 * into JSON. Two tables map a name to a shared object, a third maps a name to a `std::any`, and a
 * separate slot holds the engine. Writers take an exclusive lock and lookups a shared one; a
 * lookup hands back a copy, so what it returns stays usable after a later replacement. Registering
 * must come before the lookup that needs it, since a name not found gives an empty result and no
 * error.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "automations/refs.hpp"
#include "automations/registry.hpp"

namespace rez::refs {

json::Value commit_json(const Commit& c) {
  json::Object o;
  o.push_back("sha", c.sha);
  o.push_back("author", c.author);
  o.push_back("when", c.when);
  o.push_back("subject", c.subject);
  if (c.merge) o.push_back("merge", true);
  return json::Value(std::move(o));
}

json::Value commits_json(const std::vector<Commit>& commits) {
  json::Array a;
  a.reserve(commits.size());
  for (const auto& c : commits) a.push_back(commit_json(c));
  return json::Value(std::move(a));
}

}  // namespace rez::refs

namespace rez::automations {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Named>, std::less<>> first, second;
  std::map<std::string, std::any, std::less<>> named;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A null object is ignored, and a second object with the same name takes the place of the first.
// `old` is declared outside the locked block because a destructor that called back into this
// registry while the lock was held would deadlock: `std::shared_mutex` is not recursive.
void insert(std::map<std::string, std::shared_ptr<Named>, std::less<>>& table, std::shared_ptr<Named> object) {
  if (!object) return;
  std::string name = object->name();
  std::shared_ptr<Named> old;
  {
    std::unique_lock lk(registry().mu);
    auto& slot = table[std::move(name)];
    old = std::exchange(slot, std::move(object));
  }
  // The replaced object is released outside the lock.
}

template <class Map>
auto find_in(Map& table, std::string_view name) -> typename Map::mapped_type {
  std::shared_lock lk(registry().mu);
  if (auto it = table.find(name); it != table.end()) return it->second;
  return {};
}

}  // namespace

void register_first(std::shared_ptr<Named> object) { insert(registry().first, std::move(object)); }
void register_second(std::shared_ptr<Named> object) { insert(registry().second, std::move(object)); }

void register_named(std::string_view name, std::any value) {
  std::unique_lock lk(registry().mu);
  registry().named.insert_or_assign(std::string(name), std::move(value));
}

std::shared_ptr<Named> find_first(std::string_view name) { return find_in(registry().first, name); }

namespace {
std::vector<std::string> names_of(const std::map<std::string, std::shared_ptr<Named>, std::less<>>& table) {
  std::shared_lock lk(registry().mu);
  std::vector<std::string> out;
  out.reserve(table.size());
  for (const auto& [name, object] : table)
    if (object) out.push_back(name);
  return out;
}
}  // namespace

std::vector<std::string> action_kinds() { return names_of(registry().first); }

// A plain `event` kind stands for every source, `event:<source>` for that one alone: with
// {"event:a"} registered, source a is available and source b gets the reason "coming".
json::Value event_source_state(const std::vector<std::string>& trigger_kinds, std::string_view source) {
  auto has = [&](std::string_view n) { return std::find(trigger_kinds.begin(), trigger_kinds.end(), n) != trigger_kinds.end(); };
  const bool yes = has("event") || has("event:" + std::string(source));
  return json::Value(json::Object{{"available", yes}, {"reason", yes ? json::Value() : json::Value("coming")}});
}
std::vector<std::string> trigger_kinds() { return names_of(registry().second); }
std::shared_ptr<Named> find_second(std::string_view name) { return find_in(registry().second, name); }
std::any find_named(std::string_view name) { return find_in(registry().named, name); }

namespace {
struct EngineSlot {
  std::shared_mutex mu;
  std::shared_ptr<Engine> engine;
};
EngineSlot& engine_slot() {
  static EngineSlot s;
  return s;
}
// Trigger checks live in the named table under a name of their own.
std::string check_key(std::string_view kind) { return "trigger-check:" + std::string(kind); }
}  // namespace

void set_engine(std::shared_ptr<Engine> e) {
  std::shared_ptr<Engine> old;
  {
    std::unique_lock lk(engine_slot().mu);
    old = std::exchange(engine_slot().engine, std::move(e));
  }
}

std::shared_ptr<Engine> engine() {
  std::shared_lock lk(engine_slot().mu);
  return engine_slot().engine;
}

void clear_engine() { set_engine(nullptr); }

void register_trigger_check(std::string_view kind, TriggerCheck check) {
  register_named(check_key(kind), std::move(check));
}

TriggerCheck trigger_check(std::string_view kind) {
  const std::any found = find_named(check_key(kind));
  // The pointer form of `any_cast` gives null for an empty `any` or another stored type, so an
  // unregistered kind ends in an empty `TriggerCheck` where the reference form would throw.
  if (const auto* check = std::any_cast<TriggerCheck>(&found)) return *check;
  return {};
}

void register_action(std::shared_ptr<AutomationAction> action) { register_first(std::move(action)); }

// Null when the kind is unknown, and also when the object stored under that name through
// `register_first` is not an `AutomationAction`.
std::shared_ptr<AutomationAction> action_for(std::string_view kind) {
  return std::dynamic_pointer_cast<AutomationAction>(find_first(kind));
}

}  // namespace rez::automations

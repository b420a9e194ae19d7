/*
 * Holds one in-memory record per project id, all behind a single shared mutex. A read copies the
 * record out under a shared lock; the two store functions take the exclusive lock and each set
 * only their own fields, so a report and a scope change don't overwrite each other. The records
 * are not written to disk and end with the process.
 */
#include "kg/code_api/code_map.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/time/time.hpp"

namespace rez::code_api {

namespace {

struct MapStates {
  std::shared_mutex mu;
  std::map<std::string, json::Object> by_project;
};
MapStates& map_states() {
  // Allocated once and not deleted, so threads still running at exit don't meet a destroyed mutex
  // or map.
  static MapStates* s = new MapStates();
  return *s;
}

// The caller must hold the exclusive lock, since a first use inserts.
json::Object& map_record(MapStates& s, const std::string& project_id) {
  auto it = s.by_project.find(project_id);
  if (it == s.by_project.end()) it = s.by_project.emplace(project_id, empty_map_state()).first;
  return it->second;
}

}  // namespace

json::Object empty_map_state() {
  return json::Object{{"scope", json::Value()}, {"state", json::Value()}, {"at", json::Value()}};
}

json::Object map_state(const std::string& project_id) {
  auto& s = map_states();
  std::shared_lock hold(s.mu);
  auto it = s.by_project.find(project_id);
  // An unknown project gets the empty record without being inserted, which is why a shared lock is
  // enough.
  return it == s.by_project.end() ? empty_map_state() : it->second;
}

void store_report(const std::string& project_id, json::Value state) {
  const std::string at = time::now_rfc3339();
  auto& s = map_states();
  std::unique_lock hold(s.mu);
  json::Object& rec = map_record(s, project_id);
  rec.set("state", std::move(state));
  rec.set("at", json::Value(at));
}

void store_scope(const std::string& project_id, const std::string& scope) {
  auto& s = map_states();
  std::unique_lock hold(s.mu);
  map_record(s, project_id).set("scope", json::Value(scope));
}

std::optional<std::string> current_scope(const std::string& project_id) {
  const json::Object rec = map_state(project_id);
  const json::Value* v = rec.find("scope");
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::string new_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // fetch_add returns the old value, so the first id ends in _1, and two ids from one millisecond
  // still differ.
  return "req_" + std::to_string(ms) + "_" + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace rez::code_api

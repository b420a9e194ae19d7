/*
 * Keeps the held service names in one mutex-guarded set in process memory, so holds end with the
 * process; holding a name twice or releasing an absent one changes nothing.
 */
#include "service/pool_watch/hold.hpp"

#include <mutex>
#include <set>
#include <string>

namespace rez::pool_watch {

namespace {

struct HoldList {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a string.
  std::set<std::string, std::less<>> names;
};

HoldList& hold_list() {
  static HoldList l;
  return l;
}

}  // namespace

bool is_held(std::string_view service) {
  auto& l = hold_list();
  std::lock_guard lock(l.mu);
  return l.names.find(service) != l.names.end();
}

void hold(std::string_view service) {
  auto& l = hold_list();
  std::lock_guard lock(l.mu);
  l.names.emplace(service);
}

void release(std::string_view service) {
  auto& l = hold_list();
  std::lock_guard lock(l.mu);
  if (auto it = l.names.find(service); it != l.names.end()) l.names.erase(it);
}

}  // namespace rez::pool_watch

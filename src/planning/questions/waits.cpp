#include "planning/questions/waits.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace rez::questions {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::size_t> calls;
  std::map<std::string, std::vector<Subscription>> subs;
  std::uint64_t next = 0;
  std::size_t sub_count = 0;
};
Registry& waits_registry() {
  static Registry r;
  return r;
}

}  // namespace

WaitingCall::WaitingCall(std::string key) : key_(std::move(key)) {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  ++r.calls[key_];
}

WaitingCall::~WaitingCall() {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  auto it = r.calls.find(key_);
  if (it == r.calls.end()) return;
  if (it->second < 2)
    r.calls.erase(it);
  else
    --it->second;
}

std::size_t waiting_calls(const std::string& key) {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  auto it = r.calls.find(key);
  return it == r.calls.end() ? 0 : it->second;
}

Subscription subscribe(const std::string& key) {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  Subscription s{++r.next, {}};
  r.subs[key].push_back(s);
  ++r.sub_count;
  return s;
}

void unsubscribe(const std::string& key, std::uint64_t id) {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  auto it = r.subs.find(key);
  if (it == r.subs.end()) return;
  auto& v = it->second;
  for (auto s = v.begin(); s != v.end(); ++s)
    if (s->id == id) {
      v.erase(s);
      --r.sub_count;
      break;
    }
  if (v.empty()) r.subs.erase(it);
}

void wake(const std::string& key) {
  std::vector<Subscription> woken;
  {
    auto& r = waits_registry();
    std::lock_guard lk(r.mu);
    auto it = r.subs.find(key);
    if (it == r.subs.end()) return;
    woken = std::move(it->second);
    r.sub_count -= woken.size();
    r.subs.erase(it);
  }
  for (const auto& s : woken) s.later.give(true);
}

std::size_t subscriptions() {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  return r.sub_count;
}

}  // namespace rez::questions

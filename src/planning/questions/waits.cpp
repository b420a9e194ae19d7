#include "planning/questions/waits.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace rez::questions {

namespace {

struct Registry {
  std::mutex mu;
  // Each waiting call's key with its client's flag (null: nobody watches).
  std::multimap<std::string, const std::atomic<bool>*> calls;
  std::map<std::string, std::vector<Subscription>> subs;
  std::uint64_t next = 0;
  std::size_t sub_count = 0;
};
Registry& waits_registry() {
  static Registry r;
  return r;
}

}  // namespace

WaitingCall::WaitingCall(std::string key, std::shared_ptr<const std::atomic<bool>> gone)
    : key_(std::move(key)), gone_(std::move(gone)) {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  r.calls.emplace(key_, gone_.get());
}

WaitingCall::~WaitingCall() {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  auto [from, to] = r.calls.equal_range(key_);
  for (auto it = from; it != to; ++it)
    if (it->second == gone_.get()) {
      r.calls.erase(it);
      return;
    }
}

std::size_t waiting_calls(const std::string& key) {
  auto& r = waits_registry();
  std::lock_guard lk(r.mu);
  std::size_t n = 0;
  auto [from, to] = r.calls.equal_range(key);
  for (auto it = from; it != to; ++it)
    if (!it->second || !it->second->load()) ++n;
  return n;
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

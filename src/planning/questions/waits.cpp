/*
 * Keeps one process-wide table of who is waiting on a question's key. A waiting call adds its row
 * when constructed and takes it out when destroyed, and the count passes over rows whose client
 * flag is set. The wake-ups sit beside that table and go straight to their own keyed store,
 * without taking the mutex that guards the calls.
 */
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
  api::KeyedWakes wakes;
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
  // Calls on one key with a null flag have identical rows, so erasing exactly one, whichever it
  // is, keeps the count right.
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

Subscription subscribe(const std::string& key) { return waits_registry().wakes.subscribe(key); }
void unsubscribe(const std::string& key, std::uint64_t id) { waits_registry().wakes.unsubscribe(key, id); }
void wake(const std::string& key) { waits_registry().wakes.wake(key); }
std::size_t subscriptions() { return waits_registry().wakes.count(); }

}  // namespace rez::questions

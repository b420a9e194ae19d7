#include "artifacts/mdx_answers/wake.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace rez::mdx_answers {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::vector<WakeSubscription>> subs;
  std::uint64_t next = 0;
  std::size_t count = 0;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

WakeSubscription subscribe_wake(const std::string& key) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  WakeSubscription s{++r.next, {}};
  r.subs[key].push_back(s);
  ++r.count;
  return s;
}

void unsubscribe_wake(const std::string& key, std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.subs.find(key);
  if (it == r.subs.end()) return;
  auto& v = it->second;
  for (auto s = v.begin(); s != v.end(); ++s)
    if (s->id == id) {
      v.erase(s);
      --r.count;
      break;
    }
  if (v.empty()) r.subs.erase(it);
}

void wake_waiters(const std::string& key) {
  std::vector<WakeSubscription> woken;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.subs.find(key);
    if (it == r.subs.end()) return;
    woken = std::move(it->second);
    r.count -= woken.size();
    r.subs.erase(it);
  }
  for (const auto& s : woken) s.later.give(true);
}

void wake_below(const std::string& folder) {
  const std::string prefix = folder.ends_with("/") ? folder : folder + "/";
  std::vector<WakeSubscription> woken;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (auto it = r.subs.lower_bound(prefix); it != r.subs.end() && it->first.starts_with(prefix);) {
      for (auto& s : it->second) woken.push_back(std::move(s));
      r.count -= it->second.size();
      it = r.subs.erase(it);
    }
  }
  for (const auto& s : woken) s.later.give(true);
}

std::size_t wake_subscriptions() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.count;
}

}  // namespace rez::mdx_answers

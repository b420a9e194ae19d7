/*
 * Holds waiting handlers by key and wakes each at most once: a wake takes the key's subscriptions
 * out of the map under the lock and gives them after it is released.
 */
#include "control/api/key_wakes.hpp"

#include <utility>

namespace rez::api {

KeyedWakes::Subscription KeyedWakes::subscribe(const std::string& key) {
  std::lock_guard lk(mu_);
  Subscription s{++next_, {}};
  subs_[key].push_back(s);
  ++count_;
  return s;
}

// Does nothing for a subscription a wake has already taken, so count_ isn't lowered twice.
void KeyedWakes::unsubscribe(const std::string& key, std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(key);
  if (it == subs_.end()) return;
  auto& v = it->second;
  for (auto s = v.begin(); s != v.end(); ++s)
    if (s->id == id) {
      v.erase(s);
      --count_;
      break;
    }
  if (v.empty()) subs_.erase(it);
}

void KeyedWakes::wake(const std::string& key) {
  std::vector<Subscription> woken;
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(key);
    if (it == subs_.end()) return;
    woken = std::move(it->second);
    count_ -= woken.size();
    subs_.erase(it);
  }
  // Given outside the lock: a woken handler may subscribe again at once.
  for (const auto& s : woken) s.later.give(true);
}

void KeyedWakes::wake_below(const std::string& folder) {
  // The closing slash keeps "a/b" from waking "a/bc", or the key "a/b" itself.
  const std::string prefix = folder.ends_with("/") ? folder : folder + "/";
  std::vector<Subscription> woken;
  {
    std::lock_guard lk(mu_);
    // The map is sorted, so the keys with this prefix stand in one run from lower_bound on.
    for (auto it = subs_.lower_bound(prefix); it != subs_.end() && it->first.starts_with(prefix);) {
      for (auto& s : it->second) woken.push_back(std::move(s));
      count_ -= it->second.size();
      it = subs_.erase(it);
    }
  }
  for (const auto& s : woken) s.later.give(true);
}

std::size_t KeyedWakes::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace rez::api

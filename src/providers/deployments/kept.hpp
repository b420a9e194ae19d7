#pragma once
// Answers from outside kept for a minute, process-wide: one map per kind of
// answer behind its own lock, held only to look up or store (the remote work
// is never done under it). An entry counts while its age in whole seconds is
// at most 59; a failure is kept like an answer. A store that leaves more
// than 511 entries first drops the stale ones and, when that is not enough,
// everything.
#include <chrono>
#include <memory>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace rez::deployments {

template <class T>
class KeptAnswers {
 public:
  static constexpr std::size_t kMaxEntries = 511;

  std::optional<T> find(const std::string& key) const {
    auto kept = find_shared(key);
    if (!kept) return std::nullopt;
    return *kept;
  }

  // The kept answer itself, shared: nothing of it is copied.
  std::shared_ptr<const T> find_shared(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !fresh(it->second.first, std::chrono::steady_clock::now())) return nullptr;
    return it->second.second;
  }

  // Whether a fresh answer is kept, without copying it.
  bool has(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it != entries_.end() && fresh(it->second.first, std::chrono::steady_clock::now());
  }

  void store(const std::string& key, T value) { store_shared(key, std::make_shared<const T>(std::move(value))); }

  void store_shared(const std::string& key, std::shared_ptr<const T> value) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    entries_.insert_or_assign(key, std::make_pair(now, std::move(value)));
    if (entries_.size() <= kMaxEntries) return;
    for (auto it = entries_.begin(); it != entries_.end();) it = fresh(it->second.first, now) ? std::next(it) : entries_.erase(it);
    if (entries_.size() > kMaxEntries) entries_.clear();
  }

  // The kept answer unless `refresh`; else the fetched one, kept.
  template <class F>
  T get(const std::string& key, bool refresh, F&& fetch) {
    if (!refresh)
      if (auto kept = find(key)) return std::move(*kept);
    T got = fetch();
    store(key, got);
    return got;
  }

  // The same, shared with what is kept.
  template <class F>
  std::shared_ptr<const T> get_shared(const std::string& key, bool refresh, F&& fetch) {
    if (!refresh)
      if (auto kept = find_shared(key)) return kept;
    auto got = std::make_shared<const T>(fetch());
    store_shared(key, got);
    return got;
  }

  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  static bool fresh(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() <= 59;
  }
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const T>>> entries_;
};

}  // namespace rez::deployments

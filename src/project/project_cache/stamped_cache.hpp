#pragma once
// A cache of what was read from a project's files, keyed by (projects root,
// project id): an entry is reused while the project's write count, the
// store generation and the fingerprint of the files it was read from are
// what they were when it was loaded, for less than 30 seconds; a map of 32
// entries drops the old ones before it takes another. Values are shared
// read-only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.hpp"
#include "base/result/result.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "project/project_cache/project_cache.hpp"

namespace rez::project_cache {

// An entry is reused for at most 29 whole seconds; a full map drops those
// loaded 30 seconds ago or more before it takes another.
constexpr std::int64_t kFreshMs = 30'000;
constexpr std::size_t kSweepAt = 32;

struct Stamp {
  std::uint64_t writes = 0;
  std::uint64_t generation = 0;
  std::uint64_t fingerprint = 0;
  bool operator==(const Stamp&) const = default;
};

// Keyed by (projects root, project id), looked up by views of both.
struct KeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const int c = std::string_view(a.first).compare(std::string_view(b.first));
    return c < 0 || (c == 0 && std::string_view(a.second) < std::string_view(b.second));
  }
};

template <class V>
class StampedCache {
 public:
  // `load` answers Result<std::shared_ptr<const V>>; a failure is not kept.
  template <class Load>
  Result<std::shared_ptr<const V>> get(const std::filesystem::path& root, std::string_view id,
                                       std::span<const std::string_view> files, Load&& load) {
    // The stamp is read before the load: a write that lands during it leaves
    // the entry stale, and the next read loads again.
    const Stamp stamp{write_count(root, id), change_tracker::store_generation(),
                      files_fingerprint(root, id, files)};
    const std::pair<std::string_view, std::string_view> key{root.native(), id};
    {
      std::shared_lock lk(mu_);
      if (auto it = entries_.find(key); it != entries_.end() && it->second.stamp == stamp &&
                                        clock::monotonic_ms() - it->second.loaded_ms < kFreshMs)
        return it->second.value;
    }
    loads_.fetch_add(1, std::memory_order_relaxed);
    Result<std::shared_ptr<const V>> loaded = load();
    if (!loaded) return loaded;
    const std::int64_t now = clock::monotonic_ms();
    std::unique_lock lk(mu_);
    if (entries_.size() >= kSweepAt)
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.loaded_ms >= kFreshMs; });
    auto& e = entries_[std::pair<std::string, std::string>(root.native(), id)];
    e = Entry{*loaded, stamp, now};
    return loaded;
  }
  std::uint64_t loads() const { return loads_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    Stamp stamp;
    std::int64_t loaded_ms = 0;
  };
  std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry, KeyLess> entries_;
  std::atomic<std::uint64_t> loads_{0};
};

}  // namespace rez::project_cache

#include "project/project_cache/caches.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>

#include "base/clock/clock.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "project/project_cache/project_cache.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/planning_counts.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::project_cache {

namespace fs = std::filesystem;

namespace {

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
  template <class Load>
  Result<std::shared_ptr<const V>> get(const fs::path& root, std::string_view id,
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

StampedCache<project_state::ProjectState>& state_cache() {
  static auto* c = new StampedCache<project_state::ProjectState>();
  return *c;
}
StampedCache<ProjectSummary>& summary_cache() {
  static auto* c = new StampedCache<ProjectSummary>();
  return *c;
}

Result<std::uint64_t> open_questions_of(const fs::path& root, std::string_view id) {
  auto asked = tasks::asked_questions(root, id);
  if (!asked) return std::unexpected(asked.error());
  std::uint64_t n = 0;
  for (const auto& q : *asked) n += q.status == "open" || q.status == "deferred";
  return n;
}

}  // namespace

Result<SharedState> state(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  return state_cache().get(root, id, kStateFiles, [&]() -> Result<SharedState> {
    return std::make_shared<const project_state::ProjectState>(project_state::load(root, id));
  });
}

Result<SharedSummary> summary(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  return summary_cache().get(root, id, kSummaryFiles, [&]() -> Result<SharedSummary> {
    auto s = std::make_shared<ProjectSummary>();
    s->state = std::make_shared<const project_state::ProjectState>(project_state::load(root, id));
    auto project = project::get(root, id);
    if (!project) return std::unexpected(project.error());
    s->steps.reserve(project->steps.size());
    for (const auto& step : project->steps) s->steps.push_back({step.id, step.title});
    auto open = open_questions_of(root, id);
    if (!open) return std::unexpected(open.error());
    s->open_questions = *open;
    return SharedSummary(std::move(s));
  });
}

std::uint64_t state_loads() { return state_cache().loads(); }
std::uint64_t summary_loads() { return summary_cache().loads(); }

}  // namespace rez::project_cache

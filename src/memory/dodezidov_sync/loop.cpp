/*
 * Builds the coroutine that decides, between waits, which projects are due for an automatic
 * content sync. Each tick runs on the blocking pool: it lists the projects with their changelog
 * lengths, passes them to memory_sync_due with the watch kept between ticks, and spawns
 * auto_sync_run for each id returned without waiting for it. The next tick starts only after
 * run_blocking is done, so the watch has one user at a time.
 */
#include "memory/dodezidov_sync/loop.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "project/changelog/changelog.hpp"
#include "project/projects/projects.hpp"
#include "service/runtime/runtime.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::dodezidov_sync {

namespace {

// Every project with its switch and its changelog's length now.
std::vector<ProjectState> sync_loop_projects(const std::filesystem::path& root) {
  std::vector<ProjectState> out;
  auto metas = projects::list_meta(root);
  if (!metas) return out;
  for (const auto& m : *metas) {
    ProjectState p;
    p.id = m.id;
    p.memory_sync = m.memory_sync.value_or(false);
    // The changelog is counted only for projects that are switched on, as memory_sync_due skips
    // the others.
    if (p.memory_sync)
      if (auto n = changelog::count(root, m.id)) p.changelog_state = std::to_string(*n);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

loops::Body memory_sync_loop(std::filesystem::path root) {
  return [root]() -> boost::asio::awaitable<void> {
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    auto watch = std::make_shared<MemorySyncWatch>();
    for (;;) {
      // 60 waits of 500 ms make the 30 s, and a stop is noticed after half a second at most of
      // sleeping.
      for (int half = 0; half < 60; ++half) {
        co_await runtime::sleep_for(std::chrono::milliseconds(500));
        if (stopped()) co_return;
      }
      if (!db::pool_present() || !dodezidov::is_up_cached()) continue;
      // Named jobs, never lambda temporaries inside a co_await.
      auto tick = [root, watch] {
        for (const auto& id : memory_sync_due(*watch, sync_loop_projects(root), std::chrono::steady_clock::now()))
          runtime::spawn_blocking([root, id] { auto_sync_run(root, id); });
      };
      co_await runtime::run_blocking(std::move(tick));
    }
  };
}

}  // namespace rez::dodezidov_sync

/*
 * Runs a coroutine that naps, checks whether a scan is wanted, and hands the blocking pass to
 * runtime::run_blocking. The snapshot moves into each pass and comes back as its result, so one
 * pass ends before the next begins. Passes happen only while the bus counts more live receivers
 * than own ones and db_present, if set, returns false.
 */
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <utility>

#include "files/fs_watch/fs_watch.hpp"
#include "service/bus/bus.hpp"
#include "base/fault/fault.hpp"
#include "service/runtime/runtime.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::fs_watch {

namespace {

namespace asio = boost::asio;

bool watch_active(const Watch& w) {
  const auto counts = w.bus->receiver_counts();
  return counts.live > counts.own && !(w.db_present && w.db_present());
}

asio::awaitable<void> watch_loop(Watch w) {
  runtime::Event& stop = w.stop ? *w.stop : runtime::global().stop_signal();
  Snapshot snapshot;
  bool busy = false;
  std::chrono::milliseconds waited{0};
  for (;;) {
    const auto nap = busy ? w.rhythm.busy_nap : w.rhythm.idle_nap;
    co_await runtime::sleep_for(nap);
    if (stop.is_set()) co_return;
    if (!watch_active(w)) {
      busy = false;
      continue;
    }
    waited += nap;
    // The first pass after an idle spell skips this wait because busy is still false. Later ones
    // wait until the naps add up to pass_every; time spent inside a pass is not counted.
    if (busy && waited < w.rhythm.pass_every) continue;
    busy = true;
    waited = std::chrono::milliseconds{0};
    // A named job, never a lambda temporary inside the co_await.
    auto one_pass = [&w, taken = std::move(snapshot)]() mutable {
      return w.pass(w.root, std::move(taken), *w.bus);
    };
    snapshot = Snapshot{};
    try {
      snapshot = co_await runtime::run_blocking(std::move(one_pass));
    } catch (...) {
      // The pass reports its own problems; the next one starts afresh.
      snapshot = Snapshot{};
    }
  }
}

}  // namespace

void spawn_loop(Watch watch) {
  asio::co_spawn(runtime::global().io(), watch_loop(std::move(watch)), fault::report("file watcher"));
}

bool start(std::filesystem::path root) {
  static std::atomic<bool> started{false};
  // The exchange lets one caller through even when several race; later calls return false and
  // their root is ignored.
  if (started.exchange(true)) return false;
  Watch w;
  w.root = std::move(root);
  w.bus = &bus::process_bus();
  w.db_present = &db::pool_present;
  spawn_loop(std::move(w));
  return true;
}

}  // namespace rez::fs_watch

/*
 * Times how long a tiny job waits for the I/O threads and for the blocking pool, sending one to
 * each about every half second. The watch thread marks a probe as pending, and the job itself
 * stores the lag and clears the mark wherever it runs. The health answer reads the same atomics
 * without a lock, so its figures may come from slightly different moments.
 */
#include "agents/pool_watch/pool_watch.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>

#include "base/clock/clock.hpp"
#include "service/runtime/runtime.hpp"
#include "base/fault/fault.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::pool_watch {

namespace {
constexpr std::int64_t kStallMs = 2000;

struct Probe {
  std::atomic<std::int64_t> lag{-1};     // last measured, -1 before the first
  std::atomic<std::int64_t> pending{0};  // when the outstanding probe was sent, 0 when none
};
Probe g_async, g_blocking;
std::atomic<bool> g_started{false};

void send(Probe& p, bool blocking) {
  // One probe at a time per target: a blocked pool gathers no backlog, and the mark keeps the
  // start of the wait that stalled() measures.
  if (p.pending.load() != 0) return;  // still waiting for the last one
  std::int64_t sent = clock::monotonic_ms();
  // 0 means "none outstanding", so a clock reading of 0 is stored as 1.
  p.pending.store(sent == 0 ? 1 : sent);
  // The reference outlives the job because both probes are namespace-scope objects.
  auto done = [&p, sent] {
    p.lag.store(clock::monotonic_ms() - sent);
    p.pending.store(0);
  };
  if (blocking)
    runtime::global().pool().post(done);
  else
    boost::asio::post(runtime::global().io(), done);
}

json::Value lag_of(const Probe& p) {
  std::int64_t l = p.lag.load();
  return l < 0 ? json::Value(nullptr) : json::Value(static_cast<long long>(l));
}

bool stalled(const Probe& p) {
  std::int64_t s = p.pending.load();
  return s != 0 && clock::monotonic_ms() - s > kStallMs;
}
}  // namespace

void start() {
  if (g_started.exchange(true)) return;
  try {
    runtime_threads::start_thread("pool-watch", [] {
      pthread_setname_np(pthread_self(), "pool-watch");
      for (;;) {
        send(g_async, false);
        send(g_blocking, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  } catch (...) {
    fault::caught("pool watch");  // no thread: the health answer shows no lag figures
  }
}

json::Value health_snapshot() {
  json::Object o;
  o.push_back("asyncLagMs", lag_of(g_async));
  o.push_back("blockingLagMs", lag_of(g_blocking));
  o.push_back("asyncStalled", stalled(g_async));
  o.push_back("blockingStalled", stalled(g_blocking));
  o.push_back("places", json::Array{});
  return json::Value(std::move(o));
}

}  // namespace rez::pool_watch

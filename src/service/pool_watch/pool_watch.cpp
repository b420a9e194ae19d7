/*
 * Each round looks at the reply to the probe sent earlier, turns it into a lag and a stall flag,
 * and sends the next probe only once the last has begun, so at most one per kind is outstanding.
 * Rounds run on a thread outside both pools, so they go on while those are blocked. Replies and
 * readings are atomics because the probes and figures() touch them from other threads; the rest of
 * a probe's state belongs to the round alone.
 */
#include "service/pool_watch/pool_watch.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <thread>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/permits.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::pool_watch {

namespace {

constexpr std::int64_t kRoundMs = 5000;
// Compared with whole seconds: 9999 ms counts as 9 and is no stall, 10000 ms counts as 10 and is
// one.
constexpr std::int64_t kStallSecs = 9;  // a stall once more whole seconds than this have passed

std::atomic<bool> g_started{false};

Watch& process_watch();

}  // namespace

const char* kind_name(Kind k) { return k == Kind::Async ? "async runtime" : "blocking pool"; }

Watch::Watch(Hooks hooks) : hooks_(std::move(hooks)) {}

void Watch::send(Probe& p) {
  p.sent = hooks_.now_ms();
  // A new Reply for each probe, so that an earlier probe's answer is never read as this one's.
  p.reply = std::make_shared<Reply>();
  hooks_.send(p.kind, p.reply);
}

void Watch::check(Probe& p, Reading& r) {
  if (!p.reply) {
    send(p);
    return;
  }
  if (p.reply->given.load()) {
    // Measured to the moment the probe began, not to the round that notices it: sent at 0, begun
    // at 17000 and seen at 20000 gives 17000.
    const std::int64_t lag = std::max<std::int64_t>(0, p.reply->at.load() - p.sent);
    r.lag_ms.store(static_cast<std::uint64_t>(lag));
    r.stalled.store(false);
    if (p.reported) {
      p.reported = false;
      hooks_.log(false,
                 std::string("the ") + kind_name(p.kind) + " runs again: a task waited " + std::to_string(lag / 1000) +
                     " s to begin",
                 json::Value());
    }
    send(p);
    return;
  }
  const std::int64_t elapsed = std::max<std::int64_t>(0, hooks_.now_ms() - p.sent);
  if (elapsed / 1000 <= kStallSecs) return;
  r.stalled.store(true);
  // Updated on every stalled round, before the reported check, so the lag keeps growing after the
  // single log entry.
  r.lag_ms.store(static_cast<std::uint64_t>(elapsed));
  if (p.reported) return;
  p.reported = true;
  hooks_.log(true,
             std::string("the ") + kind_name(p.kind) + " has not begun a task for " + std::to_string(elapsed / 1000) +
                 " s: something holds its threads",
             runtime::snapshot_threads(12));
}

void Watch::round() {
  check(async_probe_, async_);
  check(blocking_probe_, blocking_);
}

void send_probe(Kind k, std::shared_ptr<Reply> reply) {
  auto begun = [reply] {
    reply->at.store(clock::monotonic_ms());
    // Stored last: a round that sees given true then also sees the instant in at.
    reply->given.store(true);
  };
  if (k == Kind::Blocking) runtime::global().pool().post(begun);
  else boost::asio::post(runtime::global().io(), begun);
}

namespace {

void watch_log(bool error, std::string message, json::Value threads) {
  logs::More more;
  if (error) more.detail = json::Value(json::Object{{"threads", std::move(threads)}});
  logs::write_entry(error ? logs::Level::Error : logs::Level::Info, logs::kServiceSource, "pool-watch", message,
                    std::move(more));
}

Watch& process_watch() {
  static Watch w(Watch::Hooks{&clock::monotonic_ms, &send_probe, &watch_log});
  return w;
}

}  // namespace

void start() {
  // The exchange lets just one of several concurrent callers go on to start the thread.
  if (g_started.exchange(true)) return;
  try {
    runtime_threads::start_thread("pool-watch", [] {
      pthread_setname_np(pthread_self(), "pool-watch");
      for (;;) {
        process_watch().round();
        std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs));
      }
    });
  } catch (...) {
    fault::caught("pool watch");  // no thread: the health answer keeps its first readings
  }
}

namespace {

json::Value places_value(const Figures& f) {
  json::Object o;
  o.push_back("running", f.running);
  o.push_back("limit", f.limit);
  o.push_back("siteLimit", f.site_limit);
  o.push_back("fullSites", f.full_sites);
  return json::Value(std::move(o));
}

}  // namespace

Figures figures() {
  // Each reading is loaded on its own, so a round running meanwhile can leave a lag and its stall
  // flag from different rounds.
  const Watch& w = process_watch();
  Figures f;
  f.async_lag_ms = w.reading(Kind::Async).lag_ms.load();
  f.blocking_lag_ms = w.reading(Kind::Blocking).lag_ms.load();
  f.async_stalled = w.reading(Kind::Async).stalled.load();
  f.blocking_stalled = w.reading(Kind::Blocking).stalled.load();
  f.running = static_cast<std::uint64_t>(runtime::pool_in_use());
  f.limit = static_cast<std::uint64_t>(runtime::kPoolPermits);
  f.site_limit = static_cast<std::uint64_t>(runtime::kSitePermits);
  f.full_sites = runtime::map_snapshot();
  return f;
}

json::Value places() { return places_value(figures()); }

json::Value health_value(const Figures& f) {
  json::Object o;
  o.push_back("asyncLagMs", f.async_lag_ms);
  o.push_back("blockingLagMs", f.blocking_lag_ms);
  o.push_back("asyncStalled", f.async_stalled);
  o.push_back("blockingStalled", f.blocking_stalled);
  o.push_back("places", places_value(f));
  return json::Value(std::move(o));
}

json::Value health_snapshot() { return health_value(figures()); }

}  // namespace rez::pool_watch

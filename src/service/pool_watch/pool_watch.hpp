#pragma once
// The work-pool watch: a plain thread, "pool-watch", that every 5 seconds
// measures how long a fresh task waits before it begins on the runtime's
// I/O threads and on its blocking pool. A probe that has not begun after 10
// seconds is a stall, logged once with a summary of the process's threads;
// its start is the recovery, logged once. The probe, the clock and the
// rest between rounds are the watch's own values, so a test can drive it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json/value.hpp"

namespace rez::pool_watch {

enum class Kind : std::uint8_t { Async, Blocking };
// "async runtime", "blocking pool".
const char* kind_name(Kind k);

// Where a probe reports the monotonic instant (ms) at which it began.
struct Reply {
  std::atomic<bool> given{false};
  std::atomic<std::int64_t> at{0};
};

// The latest measurements of one kind; written by the watch alone.
struct Reading {
  std::atomic<std::uint64_t> lag_ms{0};
  std::atomic<bool> stalled{false};
};

// One watch over both kinds.
class Watch {
 public:
  struct Hooks {
    std::function<std::int64_t()> now_ms;                          // the monotonic clock
    std::function<void(Kind, std::shared_ptr<Reply>)> send;        // starts a probe of that kind
    std::function<void(bool error, std::string message, json::Value threads)> log;
  };
  explicit Watch(Hooks hooks);
  // One round: the runtime's probe, then the blocking pool's.
  void round();
  const Reading& reading(Kind k) const { return k == Kind::Async ? async_ : blocking_; }

 private:
  struct Probe {
    Kind kind;
    std::shared_ptr<Reply> reply;
    std::int64_t sent = 0;
    bool reported = false;
  };
  void check(Probe& p, Reading& r);
  void send(Probe& p);
  Hooks hooks_;
  Probe async_probe_{Kind::Async}, blocking_probe_{Kind::Blocking};
  Reading async_, blocking_;
};

// The process's probes: a task posted to the runtime, a job posted straight
// to the blocking pool.
void send_probe(Kind k, std::shared_ptr<Reply> reply);

// Starts the "pool-watch" thread once per process; later calls do nothing.
void start();

// The process watch's last readings and the pool's places, as figures.
struct Figures {
  std::uint64_t async_lag_ms = 0, blocking_lag_ms = 0;
  bool async_stalled = false, blocking_stalled = false;
  std::uint64_t running = 0, limit = 0, site_limit = 0;
  json::Value full_sites;  // the full places' names, a list
  bool operator==(const Figures&) const = default;
};
Figures figures();
// {"asyncLagMs", "blockingLagMs", "asyncStalled", "blockingStalled",
// "places"}: the figures as the health answer shows them.
json::Value health_value(const Figures& f);
json::Value health_snapshot();
// {"running", "limit": 384, "siteLimit": 64, "fullSites": [...]}.
json::Value places();

}  // namespace rez::pool_watch

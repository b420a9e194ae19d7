/*
 * Serves wall and monotonic time from the system clocks unless a replacement is installed. Each
 * clock has an atomic flag, so ordinary reads skip the mutex; the replacement's state is read
 * under its lock. A manual monotonic clock also keeps timers by deadline, and moving it or tearing
 * it down runs their callbacks on the calling thread after the lock is released.
 */
#include "base/clock/clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rez::clock {
namespace {

std::mutex g_mu;
std::shared_ptr<std::function<std::int64_t()>> g_source;  // guarded by g_mu
std::atomic<bool> g_overridden{false};

}  // namespace

// The source is copied under the lock but called outside it, so it may call set_source itself, and
// a concurrent replacement can't destroy it mid-call.
std::int64_t now_unix_ms() {
  if (g_overridden.load(std::memory_order_acquire)) {
    std::shared_ptr<std::function<std::int64_t()>> src;
    {
      std::lock_guard lk(g_mu);
      src = g_source;
    }
    if (src && *src) return (*src)();
  }
  return unix_ms_of(std::chrono::system_clock::now());
}

std::int64_t unix_ms_of(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  return duration_cast<milliseconds>(since).count();
}

std::int64_t now_unix_secs() {
  std::int64_t ms = now_unix_ms();
  // Plain division would round negatives toward zero; this floors them: -1 gives -(1000 / 1000) =
  // -1, and -1001 gives -(2000 / 1000) = -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

namespace {

// The manual monotonic clock of a test, when one is in place.
struct Manual {
  std::mutex mu;
  bool active = false;
  std::int64_t now = 0;
  // Starts at 1 because 0 means no timer was registered.
  std::uint64_t next_id = 1;
  std::multimap<std::int64_t, std::pair<std::uint64_t, std::function<void()>>> timers;
};
Manual& manual() {
  // Never deleted, so it stays usable while static objects are being destroyed.
  static Manual* m = new Manual();
  return *m;
}
std::atomic<bool> g_manual_monotonic{false};

}  // namespace

std::int64_t monotonic_ms() {
  if (g_manual_monotonic.load(std::memory_order_acquire)) {
    auto& m = manual();
    std::lock_guard lk(m.mu);
    // Checked again under the lock, since the manual clock may have gone after the flag was read.
    if (m.active) return m.now;
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool monotonic_is_manual() { return g_manual_monotonic.load(std::memory_order_acquire); }

std::uint64_t at_manual_time(std::int64_t deadline_ms, std::function<void()> fire) {
  auto& m = manual();
  std::unique_lock lk(m.mu);
  if (!m.active) return 0;
  const std::uint64_t id = m.next_id++;
  if (deadline_ms <= m.now) {
    // The mutex isn't recursive, so it is released first to let fire register or cancel timers.
    lk.unlock();
    fire();
    return id;
  }
  m.timers.emplace(deadline_ms, std::make_pair(id, std::move(fire)));
  return id;
}

void cancel_timer(std::uint64_t id) {
  if (id == 0) return;
  auto& m = manual();
  std::lock_guard lk(m.mu);
  // Timers are keyed by deadline, so finding an id takes a scan; one that has already fired is
  // simply not found.
  for (auto it = m.timers.begin(); it != m.timers.end(); ++it)
    if (it->second.first == id) {
      m.timers.erase(it);
      return;
    }
}

void sleep_for(std::chrono::milliseconds d) {
  if (monotonic_is_manual()) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    const std::uint64_t id = at_manual_time(monotonic_ms() + d.count(), [&] {
      {
        std::lock_guard lk(mu);
        done = true;
      }
      cv.notify_all();
    });
    // An id of 0 means the manual clock was gone by registration, so the real sleep below takes
    // over.
    if (id != 0) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done; });
      return;
    }
  }
  std::this_thread::sleep_for(d);
}

ManualMonotonic::ManualMonotonic(std::int64_t start_ms) {
  auto& m = manual();
  std::lock_guard lk(m.mu);
  m.active = true;
  m.now = start_ms;
  g_manual_monotonic.store(true, std::memory_order_release);
}

ManualMonotonic::~ManualMonotonic() {
  auto& m = manual();
  std::multimap<std::int64_t, std::pair<std::uint64_t, std::function<void()>>> left;
  {
    std::lock_guard lk(m.mu);
    m.active = false;
    g_manual_monotonic.store(false, std::memory_order_release);
    // Emptied under the lock, run after it, as callbacks may take the same mutex.
    left.swap(m.timers);
  }
  // Waiters still pending wake now rather than never.
  for (auto& [at, t] : left) t.second();
}

void ManualMonotonic::advance(std::int64_t ms) {
  auto& m = manual();
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(m.mu);
    // The clock jumps the whole way before any callback runs: moving from 500 by 150, a timer due
    // at 600 reads 650. Callbacks run in deadline order.
    m.now += ms;
    while (!m.timers.empty() && m.timers.begin()->first <= m.now) {
      due.push_back(std::move(m.timers.begin()->second.second));
      m.timers.erase(m.timers.begin());
    }
  }
  for (auto& f : due) f();
}

std::int64_t ManualMonotonic::now() const { return monotonic_ms(); }

std::size_t ManualMonotonic::waiting() const {
  auto& m = manual();
  std::lock_guard lk(m.mu);
  return m.timers.size();
}

void set_source(std::function<std::int64_t()> unix_ms) {
  std::lock_guard lk(g_mu);
  if (unix_ms) {
    g_source = std::make_shared<std::function<std::int64_t()>>(std::move(unix_ms));
    g_overridden.store(true, std::memory_order_release);
  } else {
    g_source.reset();
    g_overridden.store(false, std::memory_order_release);
  }
}

struct ManualClock::State {
  std::atomic<std::int64_t> now;
};

ManualClock::ManualClock(std::int64_t start_ms) : state_(new State{start_ms}) {
  State* s = state_;
  // Reads the shared atomic on each call, so advance and set show in the next now_unix_ms.
  set_source([s] { return s->now.load(); });
}
ManualClock::~ManualClock() {
  // Uninstalled before the state its lambda points to is deleted.
  set_source({});
  delete state_;
}
void ManualClock::advance(std::int64_t ms) { state_->now += ms; }
void ManualClock::set(std::int64_t ms) { state_->now = ms; }
std::int64_t ManualClock::now() const { return state_->now.load(); }

}  // namespace rez::clock

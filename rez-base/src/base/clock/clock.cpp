#include "base/clock/clock.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace rez::clock {
namespace {

std::mutex g_mu;
std::shared_ptr<std::function<std::int64_t()>> g_source;  // guarded by g_mu
std::atomic<bool> g_overridden{false};

}  // namespace

std::int64_t now_unix_ms() {
  if (g_overridden.load(std::memory_order_acquire)) {
    std::shared_ptr<std::function<std::int64_t()>> src;
    {
      std::lock_guard lk(g_mu);
      src = g_source;
    }
    if (src && *src) return (*src)();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_unix_secs() {
  std::int64_t ms = now_unix_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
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
  set_source([s] { return s->now.load(); });
}
ManualClock::~ManualClock() {
  set_source({});
  delete state_;
}
void ManualClock::advance(std::int64_t ms) { state_->now += ms; }
void ManualClock::set(std::int64_t ms) { state_->now = ms; }
std::int64_t ManualClock::now() const { return state_->now.load(); }

}  // namespace rez::clock

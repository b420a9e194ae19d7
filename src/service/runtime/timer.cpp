#include "service/runtime/timer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::runtime {

namespace asio = boost::asio;

struct Scheduled::State {
  std::mutex mu;
  std::function<void()> f;  // empty once run or called off
  std::uint64_t manual = 0;  // the manual clock's id, when one is in place
  bool queued = false;       // in the runtime's queue of deadlines (under its lock)
  std::multimap<std::int64_t, std::shared_ptr<State>>::iterator at;

  std::function<void()> take() {
    std::lock_guard lk(mu);
    manual = 0;
    return std::exchange(f, {});
  }
};

namespace {

void run_scheduled_timer(const std::shared_ptr<Scheduled::State>& s) {
  auto f = s->take();
  if (!f) return;
  try {
    f();
  } catch (...) {
    fault::caught("runtime timer");
  }
}

// Every deadline of the process on one runtime timer, armed for the
// earliest: when it fires, one thread of the executor runs every call that
// is due, in deadline order, instead of each call waking a thread of its own.
class Deadlines {
 public:
  static Deadlines& get() {
    static auto* d = new Deadlines;  // calls may still be set while the process ends
    return *d;
  }

  void add(const std::shared_ptr<Scheduled::State>& s, std::int64_t deadline_ms) {
    std::lock_guard lk(mu_);
    s->at = due_.emplace(deadline_ms, s);
    s->queued = true;
    if (deadline_ms < armed_for_) arm(deadline_ms);
  }

  void remove(const std::shared_ptr<Scheduled::State>& s) {
    std::lock_guard lk(mu_);
    if (!s->queued) return;
    due_.erase(s->at);
    s->queued = false;
    // The timer stays armed: when it fires early it finds nothing due and
    // arms for the next.
  }

 private:
  Deadlines() : timer_(global().io()) {}

  // Under mu_: the timer waits until deadline_ms of the monotonic clock.
  void arm(std::int64_t deadline_ms) {
    armed_for_ = deadline_ms;
    // A far deadline waits a year at a time: the timer then finds nothing due and arms again.
    constexpr std::int64_t kYearMs = 365LL * 24 * 3600 * 1000;
    const auto left = std::clamp<std::int64_t>(deadline_ms - clock::monotonic_ms(), 0, kYearMs);
    timer_.expires_after(std::chrono::milliseconds(left));
    const auto generation = ++generation_;
    timer_.async_wait([this, generation](const boost::system::error_code&) { fire(generation); });
  }

  void fire(std::uint64_t generation) {
    std::vector<std::shared_ptr<Scheduled::State>> ready;
    {
      std::lock_guard lk(mu_);
      if (generation != generation_) return;  // armed again since: that wait fires
      armed_for_ = std::numeric_limits<std::int64_t>::max();
      const auto now = clock::monotonic_ms();
      while (!due_.empty() && due_.begin()->first <= now) {
        ready.push_back(std::move(due_.begin()->second));
        ready.back()->queued = false;
        due_.erase(due_.begin());
      }
      if (!due_.empty()) arm(due_.begin()->first);
    }
    for (const auto& s : ready) run_scheduled_timer(s);
  }

  std::mutex mu_;  // every use of timer_ is under it
  std::multimap<std::int64_t, std::shared_ptr<Scheduled::State>> due_;
  asio::steady_timer timer_;
  std::int64_t armed_for_ = std::numeric_limits<std::int64_t>::max();
  std::uint64_t generation_ = 0;
};

}  // namespace

void Scheduled::cancel() const {
  if (!s_) return;
  std::uint64_t manual = 0;
  {
    std::lock_guard lk(s_->mu);
    s_->f = nullptr;
    manual = std::exchange(s_->manual, 0);
  }
  if (manual) clock::cancel_timer(manual);
  Deadlines::get().remove(s_);
}

Scheduled after(std::chrono::milliseconds within, std::function<void()> f) {
  auto s = std::make_shared<Scheduled::State>();
  s->f = std::move(f);
  if (within.count() < 0) within = std::chrono::milliseconds(0);
  if (clock::monotonic_is_manual()) {
    auto& io = global().io();
    const auto id = clock::at_manual_time(clock::monotonic_ms() + within.count(),
                                          [s, &io] { asio::post(io, [s] { run_scheduled_timer(s); }); });
    if (id != 0) {
      std::lock_guard lk(s->mu);
      if (s->f) s->manual = id;
      return Scheduled(s);
    }
  }
  const auto now = clock::monotonic_ms();
  const auto room = std::numeric_limits<std::int64_t>::max() - now;
  Deadlines::get().add(s, within.count() >= room ? std::numeric_limits<std::int64_t>::max() : now + within.count());
  return Scheduled(s);
}

void post(std::function<void()> f) {
  asio::post(global().io(), [f = std::move(f)] {
    try {
      f();
    } catch (...) {
      fault::caught("runtime post");
    }
  });
}

}  // namespace rez::runtime

#include "service/runtime/timer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::runtime {

namespace asio = boost::asio;

struct Scheduled::State {
  std::mutex mu;
  std::function<void()> f;  // empty once run or called off
  std::uint64_t manual = 0;  // the manual clock's id, when one is in place
  std::shared_ptr<asio::steady_timer> timer;

  std::function<void()> take() {
    std::lock_guard lk(mu);
    timer.reset();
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

}  // namespace

void Scheduled::cancel() const {
  if (!s_) return;
  std::uint64_t manual = 0;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(s_->mu);
    s_->f = nullptr;
    manual = std::exchange(s_->manual, 0);
    timer = std::move(s_->timer);
  }
  if (manual) clock::cancel_timer(manual);
  // The timer is the executor's to touch: its wait ends there, aborted.
  if (timer) asio::post(global().io(), [timer] { timer->cancel(); });
}

Scheduled after(std::chrono::milliseconds within, std::function<void()> f) {
  auto& io = global().io();
  auto s = std::make_shared<Scheduled::State>();
  s->f = std::move(f);
  if (within.count() < 0) within = std::chrono::milliseconds(0);
  if (clock::monotonic_is_manual()) {
    const auto id = clock::at_manual_time(clock::monotonic_ms() + within.count(),
                                          [s, &io] { asio::post(io, [s] { run_scheduled_timer(s); }); });
    if (id != 0) {
      std::lock_guard lk(s->mu);
      if (s->f) s->manual = id;
      return Scheduled(s);
    }
  }
  auto timer = std::make_shared<asio::steady_timer>(io, within);
  {
    std::lock_guard lk(s->mu);
    s->timer = timer;
  }
  timer->async_wait([s, timer](const boost::system::error_code& ec) {
    if (!ec) run_scheduled_timer(s);
  });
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

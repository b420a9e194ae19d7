#include "service/runtime/runtime.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <vector>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::runtime {

namespace asio = boost::asio;

// One waiting coroutine. The channel is safe to send on from any thread,
// and a send that comes before the receive is kept (capacity 1).
struct Event::Waiter {
  explicit Waiter(asio::any_io_executor ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

void Event::set() {
  std::vector<std::weak_ptr<Waiter>> woken;
  {
    std::lock_guard lk(mu_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    woken.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : woken)
    if (auto s = w.lock()) s->ch.try_send(boost::system::error_code{});
}

asio::awaitable<void> Event::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lk(mu_);
    if (set_.load(std::memory_order_acquire)) co_return;
    std::erase_if(waiters_, [](const auto& p) { return p.expired(); });
    waiters_.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

bool Event::wait_blocking(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return set_.load(std::memory_order_acquire); });
}

// ---------------------------------------------------------------------------

// An idle worker waiting for a job: each waits on its own condition, and a
// new job wakes the one that went idle last. The threads idle longest are
// then never woken by a trickle of jobs and leave after `idle_keep`, so the
// pool shrinks back once a burst is over. The poster holds it while it
// wakes it, after letting go of the pool's lock: the woken thread does not
// wait for that lock behind its waker, and may be gone before the wake.
struct PoolIdleWaiter {
  std::condition_variable cv;
  bool woken = false;
};

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable all_gone;
  std::deque<std::function<void()>> jobs;
  std::vector<std::shared_ptr<PoolIdleWaiter>> idle;  // the last one went idle last
  std::size_t threads = 0;
  std::size_t running = 0;  // jobs taken and not yet ended
  std::size_t max_threads = 512;
  std::chrono::milliseconds idle_keep{10000};
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_keep)
    : st_(std::make_shared<State>()) {
  st_->max_threads = max_threads == 0 ? 1 : max_threads;
  st_->idle_keep = idle_keep;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(st_->mu);
  st_->stopping = true;
  for (const auto& w : st_->idle) w->cv.notify_one();
  // Jobs still queued run first; a job that never ends keeps its thread.
  st_->all_gone.wait_for(lk, std::chrono::seconds(5), [&] { return st_->threads == 0; });
}

static void worker(std::shared_ptr<BlockingPool::State> st);

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lk(st_->mu);
  st_->jobs.push_back(std::move(job));
  if (!st_->idle.empty()) {
    std::shared_ptr<PoolIdleWaiter> w = std::move(st_->idle.back());
    st_->idle.pop_back();
    w->woken = true;
    lk.unlock();
    w->cv.notify_one();
    return;
  }
  if (st_->threads < st_->max_threads) {
    ++st_->threads;
    lk.unlock();
    try {
      std::thread(worker, st_).detach();
    } catch (...) {
      // No thread to spare: the job waits for a busy thread, or the next post.
      fault::caught("blocking pool thread");
      lk.lock();
      --st_->threads;
    }
    return;
  }
  // Every thread is busy: the first to finish takes the job.
}

bool BlockingPool::wait_quiet(std::chrono::milliseconds most) {
  std::unique_lock lk(st_->mu);
  return st_->all_gone.wait_for(lk, most, [&] { return st_->jobs.empty() && st_->running == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

static void worker(std::shared_ptr<BlockingPool::State> st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->jobs.empty()) {
      if (st->stopping) break;
      auto me = std::make_shared<PoolIdleWaiter>();
      st->idle.push_back(me);
      const bool got = me->cv.wait_for(lk, st->idle_keep, [&] { return me->woken || st->stopping; });
      if (!me->woken) {
        // Not handed a job: off the idle list.
        auto& idle = st->idle;
        idle.erase(std::remove(idle.begin(), idle.end(), me), idle.end());
      }
      if (!got) break;  // idle too long
      continue;
    }
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    ++st->running;
    lk.unlock();
    try {
      job();
    } catch (...) {
      fault::caught("blocking pool");  // a job reports its own failures; this one escaped
    }
    job = nullptr;
    lk.lock();
    if (--st->running == 0 && st->jobs.empty()) st->all_gone.notify_all();
  }
  --st->threads;
  st->all_gone.notify_all();
}

// ---------------------------------------------------------------------------

unsigned usable_processors() {
  // The affinity mask the process was started with (taskset, a cgroup's
  // cpuset) bounds where its threads can run; threads past it only queue
  // behind each other.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned io_threads)
    : guard_(new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor()),
             [](void* p) { delete static_cast<asio::executor_work_guard<asio::io_context::executor_type>*>(p); }),
      io_threads_(io_threads ? io_threads : usable_processors()) {
  threads_.reserve(io_threads_);
  // The first thread starts here and each starts the next before it runs
  // the io_context: whoever made the runtime goes on after one thread's
  // start, not after all of theirs.
  std::lock_guard lk(threads_mu_);
  start_next_thread();
}

void Runtime::start_next_thread() {
  if (stopping_ || threads_.size() >= io_threads_) return;
  threads_.emplace_back([this] {
    try {
      std::lock_guard lk(threads_mu_);
      start_next_thread();
    } catch (...) {
      fault::caught("io thread");  // no thread to spare: the ones started serve
    }
    // A handler that throws out of the io_context is caught here, and the
    // thread goes back to running the others.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        fault::caught("io thread");
      }
    }
  });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stop_.set();
  guard_.reset();
  io_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  // The process's own threads that have ended by now are joined; those that
  // block for good (on a descriptor of their own) are left to the process's end.
  (void)runtime_threads::threads().join(std::chrono::milliseconds(0));
}

Runtime& global() {
  // Never destroyed: threads of the runtime may still run while the
  // process ends.
  static Runtime* rt = new Runtime();
  return *rt;
}

void spawn_blocking(std::function<void()> job) { global().pool().post(std::move(job)); }

bool wait_blocking_quiet(std::chrono::milliseconds most) { return global().pool().wait_quiet(most); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  if (clock::monotonic_is_manual()) {
    auto ev = std::make_shared<Event>();
    const std::uint64_t id = clock::at_manual_time(clock::monotonic_ms() + d.count(), [ev] { ev->set(); });
    if (id != 0) {
      struct Cancel {
        std::uint64_t id;
        ~Cancel() { clock::cancel_timer(id); }
      } cancel{id};
      co_await ev->wait();
      co_return;
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace rez::runtime

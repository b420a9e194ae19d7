#pragma once
// The process's asynchronous runtime: one io_context run by one thread per
// core for network I/O, timers and loops, a separate growable pool for
// blocking work (files, git, SQLite, children), and the process's stop
// signal that long-lived loops wait on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <chrono>

#include "service/runtime/blocking.hpp"

namespace rez::runtime {

// A one-shot event many coroutines and threads may wait on. set() wakes
// every waiter, and every later wait returns at once.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Waits on the calling coroutine's executor; returns when set (or when
  // the waiting coroutine is cancelled).
  boost::asio::awaitable<void> wait();
  // Blocks the calling thread until set, or until the timeout passes;
  // true when set.
  bool wait_blocking(std::chrono::milliseconds timeout);

 private:
  struct Waiter;
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

// The sending end of a one-shot signal: fires when sent or when dropped.
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<Event> ev) : ev_(std::move(ev)) {}
  OneShotSender(OneShotSender&&) = default;
  OneShotSender& operator=(OneShotSender&&) = default;
  ~OneShotSender() {
    if (ev_) ev_->set();
  }
  // False when the signal had already fired.
  bool send() {
    if (!ev_) return false;
    bool was = ev_->is_set();
    ev_->set();
    ev_.reset();
    return !was;
  }

 private:
  std::shared_ptr<Event> ev_;
};

// A growable pool of threads for blocking jobs: a job never waits for a
// busy thread; idle threads leave after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  std::size_t threads() const;
  // Waits up to `most` for no job to be queued or running; false when some
  // still were.
  bool wait_quiet(std::chrono::milliseconds most);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// How many processors this process may run on: its affinity mask's count,
// or the machine's when that cannot be read.
unsigned usable_processors();

class Runtime {
 public:
  // io_threads 0: one per processor the process may run on.
  explicit Runtime(unsigned io_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  BlockingPool& pool() { return pool_; }
  // The process's stop signal: long-lived loops of areas that have no work
  // of their own yet wait on it.
  Event& stop_signal() { return stop_; }
  // The io threads it runs (the last of them may still be starting).
  unsigned io_threads() const { return io_threads_; }

  // Stops the io_context and joins its threads.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<void, void (*)(void*)> guard_;
  // Starts the next io thread, unless all have started or the runtime
  // stops; called with threads_mu_ held.
  void start_next_thread();
  unsigned io_threads_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  BlockingPool pool_;
  Event stop_;
};

// The process-wide runtime, made on first use; it lives until the process ends.
Runtime& global();

// Waits d of monotonic time on the calling coroutine's executor; under a
// test's manual monotonic clock (clock::ManualMonotonic), until that clock
// has been moved so far. Cancellable like any timer wait.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Awaits a blocking job on the process's pool and gives back its result.
// An exception of the job is re-thrown in the awaiting coroutine.
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<decltype(f())>;

}  // namespace rez::runtime

#include "service/runtime/run_blocking.ipp"

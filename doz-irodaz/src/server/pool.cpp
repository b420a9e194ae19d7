#include "server/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <exception>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "log/log.hpp"

namespace rez::zavava_server {

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

struct BlockingPool::State {
  // One sleeping thread: each waits on its own condition, so a post wakes
  // exactly the one it picks.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };
  std::mutex mu;
  std::deque<std::move_only_function<void()>> jobs;
  std::atomic<std::size_t> queued{0};  // jobs.size(), read without the lock
  std::vector<Sleeper*> asleep;    // the last one went to sleep last
  std::size_t lingering = 0;           // threads looking for work before they sleep
  std::atomic<std::size_t> running{0};  // jobs under way
  std::vector<std::thread> threads;
  std::size_t max_threads = 1;
  std::chrono::microseconds linger{0};
  std::atomic<bool> stopping{false};
  bool joined = false;

  void take_job(std::move_only_function<void()>& into) {
    into = std::move(jobs.front());
    jobs.pop_front();
    queued.store(jobs.size(), std::memory_order_release);
  }
  void work();
};

void BlockingPool::State::work() {
  std::unique_lock lk(mu);
  for (;;) {
    if (!jobs.empty()) {
      std::move_only_function<void()> job;
      take_job(job);
      running.fetch_add(1, std::memory_order_relaxed);
      lk.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        // A job answers its own failures; one that escapes ends only itself,
        // and is logged.
        zavava_log::log("error", "a pool job failed", json::Object{{"error", std::string(e.what())}});
      } catch (...) {
        zavava_log::log("error", "a pool job failed", json::Object{{"error", "an unknown exception"}});
      }
      job = nullptr;
      running.fetch_sub(1, std::memory_order_relaxed);
      lk.lock();
      // A thread lingers only when the pool has nothing else under way, and
      // one at a time. While other jobs run, jobs come from many clients at
      // once: the processors are busy with them, a thread that looked for
      // work would spin most of the gap between jobs to spare one wake, and
      // the wake of the thread that slept last is the cheaper hand-over.
      if (!jobs.empty() || stopping.load(std::memory_order_relaxed) || linger.count() <= 0 || lingering > 0 ||
          running.load(std::memory_order_relaxed) > 0)
        continue;
      // Look for the next job a short while before sleeping: one posted
      // now is taken without a wake (post counts this thread as coming).
      ++lingering;
      lk.unlock();
      const auto until = std::chrono::steady_clock::now() + linger;
      while (queued.load(std::memory_order_acquire) == 0 && !stopping.load(std::memory_order_relaxed) &&
             std::chrono::steady_clock::now() < until)
        spin_pause();
      lk.lock();
      --lingering;
      continue;
    }
    if (stopping.load(std::memory_order_relaxed)) break;
    Sleeper me;
    asleep.push_back(&me);
    me.cv.wait(lk, [&] { return me.woken || stopping.load(std::memory_order_relaxed); });
    if (!me.woken) asleep.erase(std::remove(asleep.begin(), asleep.end(), &me), asleep.end());
  }
}

BlockingPool::BlockingPool(std::size_t threads, std::chrono::microseconds linger) : st_(std::make_shared<State>()) {
  st_->max_threads = std::max<std::size_t>(1, threads);
  st_->linger = linger;
  st_->threads.reserve(st_->max_threads);
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lk(st_->mu);
  // After the join nothing runs jobs any more: the job is dropped unrun.
  if (st_->joined) return;
  st_->jobs.push_back(std::move(job));
  st_->queued.store(st_->jobs.size(), std::memory_order_release);
  // Each lingering thread takes one of the queued jobs, and so does each
  // thread on its way back to the queue (its job just done, or just woken
  // or started): it looks at the queue before it sleeps. Waking another
  // for the job would take it from under the one already coming.
  std::size_t taken_without_a_wake = st_->lingering;
  if (!st_->stopping.load(std::memory_order_relaxed)) {
    const std::size_t placed =
        st_->asleep.size() + st_->lingering + st_->running.load(std::memory_order_relaxed);
    if (st_->threads.size() > placed) taken_without_a_wake += st_->threads.size() - placed;
  }
  if (st_->jobs.size() <= taken_without_a_wake) return;
  if (!st_->asleep.empty()) {
    State::Sleeper* w = st_->asleep.back();
    st_->asleep.pop_back();
    w->woken = true;
    w->cv.notify_one();
    return;
  }
  // While the pool joins, the threads still running take what is queued.
  if (!st_->stopping.load(std::memory_order_relaxed) && st_->threads.size() < st_->max_threads) {
    try {
      st_->threads.emplace_back([st = st_.get()] { st->work(); });
    } catch (...) {
      // No thread to spare: a running thread takes the job when it is done.
    }
  }
  // Every thread is busy: the first to finish takes the job.
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(st_->mu);
    if (st_->joined) return;
    st_->stopping.store(true);
    for (State::Sleeper* w : st_->asleep) w->cv.notify_one();
    threads = std::move(st_->threads);
    st_->threads.clear();
  }
  // What is queued runs first: a thread ends only once the queue is empty.
  for (std::thread& t : threads) t.join();
  std::lock_guard lk(st_->mu);
  st_->joined = true;
}

std::size_t BlockingPool::running() const { return st_->running.load(std::memory_order_relaxed); }

std::size_t BlockingPool::pending() const {
  return st_->running.load(std::memory_order_relaxed) + st_->queued.load(std::memory_order_relaxed);
}

std::size_t BlockingPool::lingering() const {
  std::lock_guard lk(st_->mu);
  return st_->lingering;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads.size();
}

}  // namespace rez::zavava_server

#include "service/runtime_threads/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <latch>

namespace rez::runtime_threads {

Threads::~Threads() {
  std::list<One> ended;
  std::lock_guard lk(mu_);
  take_ended(ended);
  for (auto& o : ended) o.thread.join();
  // What still runs keeps running, to the process's end.
  for (auto& o : live_) o.thread.detach();
}

void Threads::start(const std::string& name, std::move_only_function<void()> body) {
  auto done = std::make_shared<bool>(false);
  // The starter names the thread before start returns, so whoever started
  // it sees its name, and before its work begins, so the work sees it too
  // and a name the work gives itself is never overwritten.
  auto named = std::make_shared<std::latch>(1);
  std::thread t([this, done, named, body = std::move(body)]() mutable {
    named->wait();
    body();
    body = nullptr;  // what it holds goes before a join can wait on it
    {
      std::lock_guard lk(mu_);
      *done = true;
    }
    ended_.notify_all();
  });
  (void)::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
  named->count_down();
  std::list<One> ended;
  {
    std::lock_guard lk(mu_);
    live_.push_back(One{std::move(t), std::move(done)});
    take_ended(ended);
  }
  for (auto& o : ended) o.thread.join();
}

std::size_t Threads::join(std::chrono::milliseconds limit) {
  std::list<One> ended;
  std::size_t left = 0;
  {
    std::unique_lock lk(mu_);
    const auto self = std::this_thread::get_id();
    ended_.wait_for(lk, limit, [&] {
      return std::all_of(live_.begin(), live_.end(), [&](const One& o) { return *o.done || o.thread.get_id() == self; });
    });
    take_ended(ended);
    left = live_.size();
  }
  for (auto& o : ended) o.thread.join();
  return left;
}

std::size_t Threads::running() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(live_.begin(), live_.end(), [](const One& o) { return !*o.done; }));
}

void Threads::take_ended(std::list<One>& out) {
  for (auto it = live_.begin(); it != live_.end();) {
    auto next = std::next(it);
    if (*it->done) out.splice(out.end(), live_, it);
    it = next;
  }
}

KeptThreads::KeptThreads(Threads& owner, std::string name, std::chrono::milliseconds idle)
    : owner_(owner), name_(std::move(name)), idle_limit_(idle) {}

KeptThreads::~KeptThreads() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lk, [&] { return alive_ == 0; });
}

void KeptThreads::run(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    // A thread on its way to the queue (just started, or back from its job)
    // takes a job before it waits: the first jobs are theirs, and a burst
    // of calls one after another keeps to the thread that served the last.
    const std::size_t busy = busy_.load();
    const std::size_t coming = alive_ > idle_ + busy ? alive_ - idle_ - busy : 0;
    if (coming >= jobs_.size()) return;
    // Enough threads wait for every job queued: one of them takes it.
    if (idle_ + coming >= jobs_.size()) {
      work_.notify_one();
      return;
    }
    ++alive_;
  }
  try {
    owner_.start(name_, [this] { serve(); });
  } catch (...) {
    std::lock_guard lk(mu_);
    --alive_;
    jobs_.pop_back();  // the caller answers for it
    ended_.notify_all();
    throw;
  }
}

void KeptThreads::serve() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool woken = work_.wait_for(lk, idle_limit_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken || jobs_.empty()) break;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lk.unlock();
    try {
      job();
    } catch (...) {
      // The job's own fault, told by the job: the thread serves the next.
    }
    job = nullptr;  // what it holds goes before the thread waits again
    --busy_;        // from here on it counts as coming back to the queue
    lk.lock();
  }
  --alive_;
  ended_.notify_all();
}

std::size_t KeptThreads::alive() const {
  std::lock_guard lk(mu_);
  return alive_;
}

std::size_t KeptThreads::idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

Threads& threads() {
  static auto* t = new Threads;  // its threads may still end while the process does
  return *t;
}

void start_thread(const std::string& name, std::move_only_function<void()> body) { threads().start(name, std::move(body)); }

}  // namespace rez::runtime_threads

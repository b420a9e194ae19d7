#pragma once
// Threads of the process's own, for work that blocks on something of its
// own for long (a descriptor, a child, a queue of its own) and so is no job
// for the blocking pool. No thread is left detached: each is kept until it
// ends, a later start joins those that have ended, and a stop joins every
// one that ends within its limit. Depends on nothing but the standard
// library, so any module may start one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rez::runtime_threads {

class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  // The threads still running at this point are left to the process's end.
  ~Threads();

  // Runs body on a thread of its own named `name` (cut to the 15 bytes the
  // kernel keeps). Throws std::system_error when no thread can start.
  void start(const std::string& name, std::move_only_function<void()> body);
  // Joins every thread that ends within `limit`; gives how many still run.
  std::size_t join(std::chrono::milliseconds limit);
  std::size_t running() const;

 private:
  struct One {
    std::thread thread;
    std::shared_ptr<bool> done;  // under mu_
  };
  void take_ended(std::list<One>& out);

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::list<One> live_;
};

// Threads kept a while for the next job, for work that comes in bursts of
// blocking calls (each holding its thread for as long as it runs): run()
// hands the job to a thread that waits idle or starts a new one, so a job
// never waits for another to end; a thread idle for `idle` ends, so a burst
// leaves no threads behind. The threads are started on `owner`. A job that
// throws is ended there and its thread goes on. The destructor ends the
// idle threads and waits for the busy ones to finish their jobs.
class KeptThreads {
 public:
  KeptThreads(Threads& owner, std::string name, std::chrono::milliseconds idle);
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;
  ~KeptThreads();

  // Throws std::system_error when a thread is needed and none can start
  // (the job is not run then).
  void run(std::move_only_function<void()> job);
  // Threads alive (busy or idle) and idle.
  std::size_t alive() const;
  std::size_t idle() const;

 private:
  void serve();

  Threads& owner_;
  const std::string name_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::list<std::move_only_function<void()>> jobs_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::atomic<std::size_t> busy_{0};  // threads inside a job; changed outside the lock
  bool stopping_ = false;
};

// The process's own threads; the runtime's stop joins those that have ended.
Threads& threads();
// threads().start(name, body).
void start_thread(const std::string& name, std::move_only_function<void()> body);

}  // namespace rez::runtime_threads

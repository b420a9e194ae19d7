#pragma once
// Threads of the process's own, for work that blocks on something of its
// own for long (a descriptor, a child, a queue of its own) and so is no job
// for the blocking pool. No thread is left detached: each is kept until it
// ends, a later start joins those that have ended, and a stop joins every
// one that ends within its limit. Depends on nothing but the standard
// library, so any module may start one.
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

// The process's own threads; the runtime's stop joins those that have ended.
Threads& threads();
// threads().start(name, body).
void start_thread(const std::string& name, std::move_only_function<void()> body);

}  // namespace rez::runtime_threads

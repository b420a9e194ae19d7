#pragma once
// The blocking pool: the threads that run every job that touches a graph
// database (a route's job, a replay pass), never an event loop's thread.
//
// A request's job is short (a node read is tens of microseconds), so what
// it costs is mostly the hand-over: waking a thread that sleeps is slower
// than the job itself. So a thread that has just finished a job looks for
// the next one for a short while before it sleeps (one thread at a time,
// and only when no other job is under way), a job posted meanwhile is
// taken by it without a wake, and when a sleeping thread must be woken it
// is the one that went to sleep last, still warm on its core; threads that sleep longest stay asleep while a trickle of
// jobs comes in.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace rez::zavava_server {

// One short pause of a thread that polls for work (the processor's own
// spin hint), so a polling loop leaves its core's other thread room.
void spin_pause();

class BlockingPool {
 public:
  // At most `threads` jobs run at once (at least one); a finished thread
  // looks for work for `linger` before it sleeps.
  explicit BlockingPool(std::size_t threads, std::chrono::microseconds linger = std::chrono::microseconds(200));
  ~BlockingPool();  // join()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; jobs start in the order posted. Once join() has begun
  // no thread is started any more, and after it the job is dropped unrun.
  void post(std::move_only_function<void()> job);
  // Runs what is queued to its end, then ends the threads.
  void join();
  // Jobs under way just now.
  std::size_t running() const;
  // Jobs under way or queued just now.
  std::size_t pending() const;
  // Threads looking for work before they sleep, just now (at most one).
  std::size_t lingering() const;
  // Threads started so far (they start as jobs need them).
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace rez::zavava_server

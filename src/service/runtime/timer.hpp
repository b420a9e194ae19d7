#pragma once
// Calls scheduled on the process's runtime, measured on the one monotonic
// clock (clock::monotonic_ms). Light on purpose: no Asio here, so widely
// included headers (the handler adapter's) can schedule without it.
#include <chrono>
#include <functional>
#include <memory>

namespace rez::runtime {

// One call set by after(). cancel() calls it off; a call that has started
// runs to its end. Copies name the same call; an empty one does nothing.
class Scheduled {
 public:
  struct State;
  Scheduled() = default;
  explicit Scheduled(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void cancel() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

// Runs f once on the runtime's executor, `within` of monotonic time from
// now; under a test's clock::ManualMonotonic, once that clock has been moved
// so far (the call is still posted, never run on the thread that moves it).
// Short work only: the executor carries every connection.
Scheduled after(std::chrono::milliseconds within, std::function<void()> f);

// Runs f soon on the runtime's executor, never on the calling thread.
void post(std::function<void()> f);

}  // namespace rez::runtime

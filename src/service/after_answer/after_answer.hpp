#pragma once
// Work a request's handler leaves for after its answer: the thread that ran
// the handler runs it once the answer is handed to the transport, so the
// caller does not wait for it. Only work whose effect no caller waits for
// belongs here (waking the listeners of a change already recorded, starting
// a detached job); outside a request's run it is done at once.
#include <functional>

namespace rez::after_answer {

// f after the answer of the request this thread runs, else now.
void defer(std::function<void()> f);

// One handler's run: what was deferred within it runs, in order, when the
// scope ends (a failure is logged and the rest still run). A scope opened
// inside another leaves its work to the outer one.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool outer_;
};

}  // namespace rez::after_answer

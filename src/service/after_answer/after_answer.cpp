/*
 * Collects work deferred while a Scope is open on this thread and runs it in order when the
 * outermost Scope ends; with none open, defer runs it at once. A throwing job is caught, so the
 * ones after it still run.
 */
#include "service/after_answer/after_answer.hpp"

#include <vector>

#include "base/fault/fault.hpp"

namespace rez::after_answer {

namespace {

struct Pending {
  bool open = false;
  std::vector<std::function<void()>> jobs;
};

thread_local Pending t_pending;

void run_one(std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    fault::caught("work after an answer");
  }
}

}  // namespace

void defer(std::function<void()> f) {
  if (!f) return;
  if (t_pending.open) {
    t_pending.jobs.push_back(std::move(f));
    return;
  }
  run_one(f);
}

Scope::Scope() : outer_(!t_pending.open) { t_pending.open = true; }

Scope::~Scope() {
  if (!outer_) return;
  // Work deferred by deferred work runs too, after it.
  for (std::size_t i = 0; i < t_pending.jobs.size(); ++i) {
    // Moved out before it runs, since a job that defers more may make the vector reallocate.
    auto job = std::move(t_pending.jobs[i]);
    run_one(job);
  }
  t_pending.jobs.clear();
  t_pending.open = false;
}

}  // namespace rez::after_answer

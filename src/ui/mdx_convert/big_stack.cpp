/*
 * Runs the work on a pthread with an enlarged stack; the job record stays on the caller's stack,
 * which works because the caller joins the thread before returning.
 */
#include "ui/mdx_convert/big_stack.hpp"

#include <pthread.h>

namespace rez::mdx_convert {

namespace {

struct BigStackJob {
  const std::function<void()>* work;
  bool done = false;
};

void* run_big_stack_job(void* arg) {
  auto* job = static_cast<BigStackJob*>(arg);
  // An exception that left the thread's start function would end the process, so it is turned into
  // a false result here.
  try {
    (*job->work)();
    job->done = true;
  } catch (...) {
    job->done = false;
  }
  return nullptr;
}

}  // namespace

bool run_on_big_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  BigStackJob job{&work};
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kBigStack) == 0 &&
                       pthread_create(&thread, &attr, &run_big_stack_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return job.done;
}

}  // namespace rez::mdx_convert

/*
 * Spreads work over threads that end before the call returns. for_each_index lets its threads draw
 * indexes from one atomic counter, with the caller's thread drawing too, and keeps the first
 * exception for the caller. The scope functions build on scope(), which runs a body, joins each
 * worker the body spawned and then decides what to throw; a worker's outcome travels through a
 * State held by both its Worker handle and the Scope. on_large_stack uses pthreads directly,
 * because std::thread has no way to set a stack size.
 */
#include "base/parallel/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fault/fault.hpp"

namespace rez::parallel {

namespace {

// The machine's cores, asked once: each asking reads a file of the system's
// (a job that spreads many small batches would read it for every one).
std::size_t parallel_cores() {
  static const std::size_t cores = [] {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is not known.
    return n == 0 ? std::size_t{4} : std::size_t{n};
  }();
  return cores;
}

}  // namespace

std::size_t default_threads() { return std::min<std::size_t>(parallel_cores(), 8); }

std::size_t core_threads() { return parallel_cores(); }

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& job, std::size_t threads) {
  // No more threads than jobs, and 0 threads count as 1: n = 3 with 8 threads uses 3. With n = 0
  // this gives 0, and the plain loop below runs nothing.
  threads = std::min(n, std::max<std::size_t>(threads, 1));
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failed_m;
  std::exception_ptr failed;
  auto work = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // fetch_add hands each index to one thread. Each thread draws one index past the end before
      // it returns, so the counter may finish above n.
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        job(i);
      } catch (...) {
        std::lock_guard lk(failed_m);
        if (!failed) failed = std::current_exception();
        // Jobs already running on other threads go on to their end; the flag only keeps new
        // indexes from being taken.
        stop = true;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    // One fewer than the thread count, since the caller's thread also runs work().
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer take every job all the same
      }
    }
    work();  // the caller's thread takes its share
  }  // every thread is joined here
  if (failed) std::rethrow_exception(failed);
}

// ---- worker scopes

struct Worker::State {
  std::thread thread;
  bool failed = false;     // written by the worker before it ends
  bool collected = false;  // its outcome was taken by join()
};

bool Worker::join() {
  if (s_->thread.joinable()) s_->thread.join();
  // Marks the failure as taken, so scope() does not throw for it. A second join() finds the thread
  // no longer joinable and returns the same answer.
  s_->collected = true;
  return !s_->failed;
}

Worker Scope::spawn(std::function<void()> work) {
  auto state = std::make_shared<Worker::State>();
  try {
    // The raw pointer is enough: workers_ holds the state until scope() has joined the thread.
    state->thread = std::thread([s = state.get(), work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // Counted (and the first one reported) before the caller settles it.
        fault::caught("scoped worker");
        s->failed = true;
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error(std::string(kSpawnFailed));
  }
  workers_.push_back(state);
  return Worker(std::move(state));
}

void scope(const std::function<void(Scope&)>& body) {
  Scope s;
  std::exception_ptr failed;
  try {
    body(s);
  } catch (...) {
    failed = std::current_exception();
  }
  bool panicked = false;
  for (auto& w : s.workers_) {
    // Joined even when the body threw, because workers may still use the caller's data. The join
    // also makes the worker's write to failed visible before it is read here.
    if (w->thread.joinable()) w->thread.join();
    panicked = panicked || (w->failed && !w->collected);
  }
  if (failed) std::rethrow_exception(failed);
  if (panicked) throw std::runtime_error(std::string(kWorkerPanicked));
}

std::vector<bool> each_on_own_thread(std::size_t n, const std::function<void(std::size_t)>& job) {
  // Filled by the calling thread alone: vector<bool> packs its slots into shared words, so workers
  // could not set neighbouring slots without a race.
  std::vector<bool> ok(n, false);
  scope([&](Scope& s) {
    std::vector<Worker> started;
    started.reserve(n);
    for (std::size_t i = 0; i < n; ++i) started.push_back(s.spawn([&job, i] { job(i); }));
    // Joining inside the body collects each failure, so it ends up as a false slot and not as an
    // exception from scope().
    for (std::size_t i = 0; i < n; ++i) ok[i] = started[i].join();
  });
  return ok;
}

std::vector<bool> each_chunk_on_own_thread(std::size_t n, std::size_t chunk,
                                           const std::function<void(std::size_t, std::size_t)>& job) {
  if (chunk == 0) throw std::runtime_error(std::string(kZeroChunk));
  // n = 10 with chunk = 3 gives 4 chunks: [0, 3), [3, 6), [6, 9) and [9, 10).
  const std::size_t chunks = ceil_div(n, chunk);
  std::vector<bool> ok(chunks, false);
  scope([&](Scope& s) {
    std::vector<Worker> started;
    started.reserve(chunks);
    for (std::size_t k = 0; k < chunks; ++k)
      started.push_back(s.spawn([&job, from = k * chunk, to = std::min(n, (k + 1) * chunk)] { job(from, to); }));
    for (std::size_t k = 0; k < chunks; ++k) ok[k] = started[k].join();
  });
  return ok;
}

void chunks_on_own_threads(std::size_t n, std::size_t chunk,
                           const std::function<void(std::size_t, std::size_t)>& job) {
  if (chunk == 0) throw std::runtime_error(std::string(kZeroChunk));
  // The Worker handles are dropped unjoined, so a failure stays uncollected and makes scope()
  // throw.
  scope([&](Scope& s) {
    for (std::size_t from = 0; from < n; from += chunk)
      s.spawn([&job, from, to = std::min(n, from + chunk)] { job(from, to); });
  });
}

void workers(std::size_t threads, const std::function<void()>& body) {
  scope([&](Scope& s) {
    for (std::size_t t = 0; t < threads; ++t) s.spawn([&body] { body(); });
  });
}

// ---- the large-stack worker

namespace {

struct LargeStackJob {
  const std::function<void()>* work = nullptr;
  bool failed = false;
};

// The exception has to be caught here: one that leaves a thread's start function ends the process.
void* run_large_stack_job(void* arg) {
  auto* job = static_cast<LargeStackJob*>(arg);
  try {
    (*job->work)();
  } catch (...) {
    fault::caught("large-stack worker");
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

bool on_large_stack(const std::function<void()>& work, std::size_t stack_bytes) {
  // Lives in this frame while the thread uses it, which holds because the call joins before it
  // returns.
  LargeStackJob job{&work, false};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  // A stack size the system refuses ends the expression before a thread is created.
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, &run_large_stack_job, &job) == 0;
  // The attributes are needed only for the creation; destroying them does not affect a running
  // thread.
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return !job.failed;
}

}  // namespace rez::parallel

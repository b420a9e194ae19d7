#pragma once
// One batch of independent jobs spread over a few threads of the caller's
// own, for work that would keep one core busy for long (reading and
// indexing many files). The caller waits for the whole batch.
//
// Below it, worker scopes: threads that live only for one call, which
// starts them and returns only once every one has ended, so they may borrow
// the caller's data. A worker whose work throws has failed; the shapes built
// on a scope say what each caller gets for it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::parallel {

// The threads a batch uses at most: the machine's cores, at most 8.
std::size_t default_threads();
// Every core the machine has: for one batch that reads and cuts many files
// as fast as the disk and the cores allow (4 when the count is unknown).
std::size_t core_threads();

// Runs job(0) .. job(n - 1), each once, on up to `threads` threads (the
// calling thread alone when that is 1 or n is 1), and returns when all have
// ended. The first exception a job throws is thrown here once every thread
// has stopped; jobs not yet started then do not run.
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& job,
                    std::size_t threads = default_threads());

// The faults of a scope, as the texts of the std::runtime_error it throws.
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kWorkerPanicked = "a scoped thread panicked";
inline constexpr std::string_view kZeroChunk = "chunk size must be non-zero";

// n divided by k, rounded up (k > 0).
constexpr std::size_t ceil_div(std::size_t n, std::size_t k) { return n / k + (n % k != 0); }

class Scope;

// One thread of a scope. join() waits for it and says whether its work
// ended without throwing; a failure taken this way is the caller's to
// settle, and no longer fails the scope.
class Worker {
 public:
  bool join();
  struct State;  // the thread and its outcome, shared with the scope

 private:
  friend class Scope;
  explicit Worker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Scope {
 public:
  // Starts the work on a thread of its own; throws kSpawnFailed when no
  // thread can be started (the scope still waits for those that were).
  Worker spawn(std::function<void()> work);

 private:
  friend void scope(const std::function<void(Scope&)>& body);
  Scope() = default;
  std::vector<std::shared_ptr<Worker::State>> workers_;
};

// Runs the body, which may start workers, then waits until every worker has
// ended. Then, in this order: the body's own failure is thrown on; else a
// worker that failed and that nobody joined throws kWorkerPanicked; else it
// returns.
void scope(const std::function<void(Scope&)>& body);

// One thread per item, all at once: job(i) for every i < n. Slot i tells
// whether job(i) ended without throwing.
std::vector<bool> each_on_own_thread(std::size_t n, const std::function<void(std::size_t)>& job);

// One thread per chunk of `chunk` items, all at once: job(from, to) for
// [0, chunk), [chunk, 2 chunk) … up to n. Slot k tells whether chunk k's
// job ended without throwing. A chunk of 0 throws kZeroChunk.
std::vector<bool> each_chunk_on_own_thread(std::size_t n, std::size_t chunk,
                                           const std::function<void(std::size_t from, std::size_t to)>& job);

// The same where the workers write into the caller's state and nothing is
// collected: a failed chunk fails the call with kWorkerPanicked once every
// chunk's thread has ended.
void chunks_on_own_threads(std::size_t n, std::size_t chunk,
                           const std::function<void(std::size_t from, std::size_t to)>& job);

// `threads` workers running the same body, which takes its work from the
// caller's shared queue and writes into the caller's results; a failed
// worker fails the call with kWorkerPanicked once every worker has ended.
void workers(std::size_t threads, const std::function<void()>& body);

// A large-stack worker: one thread with a stack of `stack_bytes` (64 MiB
// unless told) runs the work, and the call waits for it to end. True when
// the work ended without throwing; false when the thread could not be
// started or the work threw (the failure is counted, never thrown on). For
// one parse, conversion or check of a document, whose recursion grows with
// its nesting.
inline constexpr std::size_t kLargeStack = 67108864;
bool on_large_stack(const std::function<void()>& work, std::size_t stack_bytes = kLargeStack);

// The same for work with a result: none when the thread could not be
// started or the work threw.
template <class F>
auto on_large_stack_value(F&& work, std::size_t stack_bytes = kLargeStack)
    -> std::optional<decltype(std::forward<F>(work)())> {
  std::optional<decltype(std::forward<F>(work)())> out;
  if (!on_large_stack([&] { out.emplace(std::forward<F>(work)()); }, stack_bytes)) out.reset();
  return out;
}

}  // namespace rez::parallel

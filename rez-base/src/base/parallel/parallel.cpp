#include "base/parallel/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rez::parallel {

namespace {

// The machine's cores, asked once: each asking reads a file of the system's
// (a job that spreads many small batches would read it for every one).
std::size_t parallel_cores() {
  static const std::size_t cores = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? std::size_t{4} : std::size_t{n};
  }();
  return cores;
}

}  // namespace

std::size_t default_threads() { return std::min<std::size_t>(parallel_cores(), 8); }

std::size_t core_threads() { return parallel_cores(); }

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& job, std::size_t threads) {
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
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        job(i);
      } catch (...) {
        std::lock_guard lk(failed_m);
        if (!failed) failed = std::current_exception();
        stop = true;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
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

}  // namespace rez::parallel

#pragma once
// Work on many items at once: one scoped thread per item, at most 12 at a
// time (a batch is joined, in item order, before the next starts); results
// in item order. A thread that cannot be started, or whose work throws,
// makes the whole call fail once every started thread has ended. Items that
// `at_once` says wait on nothing (their answers are kept) are done on the
// calling thread instead: starting a thread costs more than they do.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::deployments {

inline constexpr std::size_t kParallelBatch = 12;

template <class T, class F, class A = bool (*)(std::size_t)>
Result<std::vector<T>> run_parallel(
    std::size_t count, F&& work, A&& at_once = [](std::size_t) { return false; }) {
  std::vector<std::optional<T>> done(count);
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < count; ++i) {
    if (!at_once(i)) {
      waiting.push_back(i);
      continue;
    }
    try {
      done[i].emplace(work(i));
    } catch (...) {
      return fail("a deployments worker thread panicked");
    }
  }
  std::atomic<bool> threw{false};
  for (std::size_t start = 0; start < waiting.size(); start += kParallelBatch) {
    const std::size_t end = std::min(waiting.size(), start + kParallelBatch);
    std::vector<std::jthread> batch;
    batch.reserve(end - start);
    try {
      for (std::size_t j = start; j < end; ++j)
        batch.emplace_back([&done, &work, &threw, i = waiting[j]] {
          try {
            done[i].emplace(work(i));
          } catch (...) {
            threw = true;
          }
        });
    } catch (const std::system_error& e) {
      return fail(std::string("could not start a deployments worker thread: ") + e.what());
    }
  }  // each batch's threads are joined before the next starts
  if (threw) return fail("a deployments worker thread panicked");
  std::vector<T> out;
  out.reserve(count);
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

}  // namespace rez::deployments

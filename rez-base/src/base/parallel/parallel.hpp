#pragma once
// One batch of independent jobs spread over a few threads of the caller's
// own, for work that would keep one core busy for long (reading and
// indexing many files). The caller waits for the whole batch.
#include <cstddef>
#include <functional>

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

}  // namespace rez::parallel

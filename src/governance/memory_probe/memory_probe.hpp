#pragma once
// How much memory this machine has and how much is free, for the pacing of
// agents restored after a restart and the workers of a test run: /proc/meminfo, held within the memory
// limit of the service's own cgroup when it has one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::memory_probe {

struct MemoryReading {
  bool known = false;
  std::uint64_t total = 0;      // KiB
  std::uint64_t available = 0;  // KiB
};

MemoryReading read();
// The same over other roots (tests): <proc>/meminfo, <proc>/self/cgroup and
// the cgroup folder under <cgroups>.
MemoryReading read_from(const std::filesystem::path& proc, const std::filesystem::path& cgroups);

// How many parallel workers a test runner may start with `free_mb` of
// memory free and `cores` hardware threads: 1 below 1,000 MB, else the
// least of 8, a worker per 1,000 MB and the threads less one (at least 1).
unsigned test_workers(std::uint64_t free_mb, unsigned cores);
// The variables that cap a test runner's parallel workers, logged under
// "tests" as "<label>: <n> test workers (<mb> MB free, <cores> cores)":
// none when the service's own environment sets VITEST_MAX_WORKERS or the
// free memory cannot be read; else VITEST_MAX_WORKERS.
std::vector<std::pair<std::string, std::string>> parallel_worker_limit(std::string_view label);

}  // namespace rez::memory_probe

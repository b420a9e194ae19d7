#pragma once
// How much memory this machine has and how much is free, for the pacing of
// agents restored after a restart: /proc/meminfo, held within the memory
// limit of the service's own cgroup when it has one.
#include <cstdint>
#include <filesystem>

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

}  // namespace rez::memory_probe

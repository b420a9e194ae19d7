/*
 * Turns the kernel's memory figures into a worker count for test runs. read_from starts from the
 * machine's total and available bytes, lowers both to the limit of the process's own cgroup where
 * one can be read, and returns KiB. parallel_worker_limit takes that reading in MiB, feeds it with
 * the thread count to test_workers, and hands back an environment variable for the caller to
 * apply. Nothing is cached here between calls.
 */
#include "governance/memory_probe/memory_probe.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/env/env.hpp"
#include "governance/machine/machine.hpp"
#include "service/logs/logs.hpp"

namespace rez::memory_probe {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> text_of_probe(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> number_of_probe(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  // The word max, which the kernel writes for no limit, fails the digit test and comes back as
  // none. Nineteen digits always fit in 64 bits, so stoull cannot throw below.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 19) return std::nullopt;
  return std::stoull(t);
}

// The unified cgroup of this process ("0::/path"), as a folder.
std::optional<fs::path> own_cgroup(const fs::path& proc, const fs::path& cgroups) {
  auto t = text_of_probe(proc / "self/cgroup");
  if (!t) return std::nullopt;
  std::istringstream lines(*t);
  // The path in the line starts with a slash, and appending an absolute path would replace
  // cgroups, hence relative_path.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) return cgroups / fs::path(line.substr(3)).relative_path();
  return std::nullopt;
}

}  // namespace

MemoryReading read_from(const fs::path& proc, const fs::path& cgroups) {
  MemoryReading r;
  auto m = machine::memory_status(proc);
  if (!m) return r;
  std::uint64_t total = m->total, available = m->available;
  if (auto group = own_cgroup(proc, cgroups)) {
    auto max = text_of_probe(*group / "memory.max");
    if (auto limit = max ? number_of_probe(*max) : std::nullopt) {
      total = std::min(total, *limit);
      auto current = text_of_probe(*group / "memory.current");
      const std::uint64_t used = current ? number_of_probe(*current).value_or(0) : 0;
      // The difference is unsigned, so usage at or above the limit must give 0 rather than wrap to
      // a huge number.
      available = std::min(available, *limit > used ? *limit - used : 0);
    }
  }
  r.known = true;
  r.total = total >> 10;
  r.available = available >> 10;
  return r;
}

MemoryReading read() { return read_from("/proc", "/sys/fs/cgroup"); }

unsigned test_workers(std::uint64_t free_mb, unsigned cores) {
  if (free_mb < 1000) return 1;
  const std::uint64_t by_memory = free_mb / 1000;
  const unsigned by_cores = cores > 1 ? cores - 1 : 1;
  // With 3500 MB and 16 cores this is the least of 8, 3 and 15, so 3.
  return static_cast<unsigned>(std::min<std::uint64_t>({8, by_memory, by_cores}));
}

std::vector<std::pair<std::string, std::string>> parallel_worker_limit(std::string_view label) {
  if (env::raw("VITEST_MAX_WORKERS")) return {};
  const MemoryReading m = read();
  if (!m.known) return {};
  const std::uint64_t free_mb = m.available / 1024;
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned n = test_workers(free_mb, cores);
  logs::info_with_details("tests", std::string(label) + ": " + std::to_string(n) + " test workers (" + std::to_string(free_mb) +
                          " MB free, " + std::to_string(cores) + " cores)");
  return {{"VITEST_MAX_WORKERS", std::to_string(n)}};
}

}  // namespace rez::memory_probe

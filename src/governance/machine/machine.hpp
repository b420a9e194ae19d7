#pragma once
// The machine as the service sees it: memory, load, processor use and the
// process list, read from /proc. The /proc folder is a parameter so tests
// read a tree of their own; the process-wide sample reads the real one.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rez::machine {

namespace fs = std::filesystem;

// Physical memory and swap, in bytes.
struct MemoryStatus {
  std::uint64_t total = 0;       // MemTotal
  std::uint64_t available = 0;   // MemAvailable
  std::uint64_t swap_total = 0;  // SwapTotal
  std::uint64_t swap_free = 0;   // SwapFree
  std::uint32_t load_percent = 0;  // the share of physical memory in use
  bool operator==(const MemoryStatus&) const = default;
};

// <proc>/meminfo; none when it cannot be read or lacks MemTotal or
// MemAvailable (the swap lines count as 0 when missing).
std::optional<MemoryStatus> memory_status(const fs::path& proc = "/proc");

// The three numbers of <proc>/loadavg (1, 5 and 15 minutes); none when the
// file cannot be read.
std::optional<std::array<double, 3>> load_average(const fs::path& proc = "/proc");

struct Process {
  std::uint32_t pid = 0;
  std::string name;                   // the command name of <pid>/stat
  std::optional<std::uint32_t> parent;  // none for a parent pid of 0
  std::uint64_t rss_bytes = 0;
  double cpu = 0;                     // percent of one core since the last refresh
  std::uint64_t start_secs = 0;       // Unix seconds; 0 when unknown
};

struct Sample {
  std::optional<MemoryStatus> memory;
  double cpu = 0;          // all cores together, percent
  bool cpu_valid = false;  // refreshed at least twice
  std::vector<Process> processes;
  std::uint32_t cores = 1;
  std::uint64_t refreshes = 0;
};

// One machine sample: refreshed on a copy that finds it never refreshed or
// at least a whole second old; the lock is held while it refreshes and
// copies.
class Sampler {
 public:
  struct Options {
    fs::path proc = "/proc";
    std::function<std::int64_t()> monotonic_ms;  // the clock::monotonic_ms when empty
    long ticks_per_second = 0;                    // sysconf(_SC_CLK_TCK) when 0
    long page_size = 0;                           // sysconf(_SC_PAGESIZE) when 0
    unsigned parallelism = 0;                     // the threads the system offers when 0
  };
  Sampler();
  explicit Sampler(Options options);
  Sample sample();

 private:
  void refresh(std::int64_t now_ms);

  struct Seen {
    std::uint64_t ticks = 0;
    std::uint64_t start_ticks = 0;
  };
  Options o_;
  std::mutex mu_;
  Sample s_;
  std::int64_t last_ms_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_cpu_;  // busy, total
  std::map<std::uint32_t, Seen> last_procs_;
};

// The process-wide sample of the real machine.
Sample sample();

}  // namespace rez::machine

#pragma once
// Running one check headless: its argument vector in its folder, input from
// the null device, both output streams captured into one tail as their
// lines come, in a process group of its own that a time limit ends whole
// (and that ends with the program). The last 200 lines are kept, at most
// 64 KiB of them; a line longer than 4 KiB keeps its first 4 KiB and ends in
// " … (cut: the line had N bytes)". The notes the runner adds begin with
// "!! ". A blocking call: the callers run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::checks {

inline constexpr std::size_t kTailLines = 200;
inline constexpr std::size_t kTailBytes = 64 * 1024;
inline constexpr std::size_t kLineBytes = 4096;

struct Outcome {
  std::vector<std::string> tail;
  std::optional<std::int32_t> exit_code;  // none after a time-out or when nothing started
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
};

// Whether a variable of the service's environment reaches a plain check's
// child: the 30 names of the desktop, locale and tool homes, and `LC_*`
// (exact case).
bool child_env_allowed(std::string_view name);

// The variables that cap a test runner's parallel workers (VITEST_MAX_WORKERS)
// for the reason its log line gives. The machine's memory reading fills it
// (app/control_plane); unset, checks run without a cap.
using TestWorkerLimit = std::vector<std::pair<std::string, std::string>> (*)(std::string_view reason);
void set_test_worker_limit(TestWorkerLimit limit);

// The one runner of every check. `env` is laid over the service's
// environment with its secrets stripped (the terminals' rules; the machine
// token and the terminal credential never pass, whatever `env` says), or,
// when `plain`, over only the variables `child_env_allowed` lets through.
// CI and NO_COLOR are "1" unless `env` sets them; the worker cap is added
// unless `env` sets VITEST_MAX_WORKERS, logged for `worker_reason` ("a check
// run", "the project's checks"). Unless plain, the child
// starts in a memory scope when scopes are available; a scope that cannot
// be made is noted and the command runs once more plainly. After the
// program ends, what still holds its output gets `grace`.
Outcome execute(std::chrono::milliseconds limit, const std::vector<std::string>& argv,
                const std::filesystem::path& folder, const std::map<std::string, std::string>& env, bool plain,
                std::string_view label, std::chrono::milliseconds grace = std::chrono::milliseconds(5000),
                std::string_view worker_reason = "a check run");

}  // namespace rez::checks

#pragma once
// Running one check headless: its argument vector in its folder, input from
// the null device, both output streams captured into one tail as their
// lines come, in a process group of its own that a time limit ends whole
// (and that ends with the program). The last 200 lines are kept; the notes
// the runner adds begin with "!! ". A blocking call: the callers run it on
// the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::checks {

inline constexpr std::size_t kTailLines = 200;

struct Outcome {
  std::vector<std::string> tail;
  std::optional<std::int32_t> exit_code;  // none after a time-out or when nothing started
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
};

// `env` is laid over the service's environment (which never carries the
// machine token); CI and NO_COLOR are "1" unless it sets them. After the
// program ends, what still holds its output gets `grace` before the group is
// ended.
Outcome run(std::chrono::milliseconds limit, const std::filesystem::path& folder, const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env, std::string_view label,
            std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

}  // namespace rez::checks

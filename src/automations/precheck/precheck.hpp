#pragma once
// An automation's pre-check: a run script of its project, run in the
// project's checkout just before the action (30 s at most); when it does not
// pass the run is skipped with its sentence and its first 20 lines.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::precheck {

inline constexpr std::chrono::seconds kLimit{30};
inline constexpr std::size_t kLines = 20;

struct Outcome {
  bool passed = false;
  std::string message;
  std::vector<std::string> lines;
};

// The guard's `precheck` ({"script": id} or {"check": id}) of the
// automation of that project, run in its checkout (none: the project has
// none, or the automation is machine-wide). A declared check is recorded
// as a check run of the project under `root`.
Outcome run(const std::optional<std::string>& project, const std::optional<std::filesystem::path>& checkout,
            const json::Value& spec, std::chrono::milliseconds limit = kLimit,
            const std::filesystem::path& root = {});

}  // namespace rez::precheck

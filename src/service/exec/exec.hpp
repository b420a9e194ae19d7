#pragma once
// Running a project's command blocks: what a run is given, how its shell
// command is built and where it runs. The run itself is run_block.hpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::exec {

// A run's limit when the block gives none usable: 15 minutes.
inline constexpr std::uint64_t kDefaultTimeoutMs = 900000;

// After the command ends, how long its output may still be read.
inline constexpr std::chrono::milliseconds kDrain{5000};

struct RunJob {
  std::string project_id;
  std::filesystem::path folder;  // the working folder, inside the project
  std::string command;
  std::optional<std::string> skip_if;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  std::chrono::milliseconds drain = kDrain;
};

// Records a block's verdict ("pass" or "fail") in the project's state
// document; its failure is ignored by the run.
using SetVerdict =
    std::function<Status(const std::string& project_id, const std::string& block_id, const std::string& verdict)>;

// The PATH a block's command searches: the fresh user PATH, then the user's
// tool folders. Without a source set: the service's PATH, then
// ~/.local/bin; the service sets a fuller one (the agent programs' folders).
using ToolSearchPath = std::function<std::string()>;
void set_tool_search_path(ToolSearchPath source);
std::string tool_search_path();
// The PATH folders of `path` followed by `extra`, each folder once, empty
// ones left out.
std::string joined_search_path(std::string_view path, const std::vector<std::string>& extra);

// The shell command for a text: `sh -c TEXT` in the job's folder, `sh`
// looked up on the tool search path, input from /dev/null, output and errors
// piped, the service's environment (never its MACHINE_TOKEN) with PATH set
// to the tool search path when it differs, plus REZ_PROJECT and
// REZ_PROJECT_DIR.
Result<launch::Command, std::string> build_command(const RunJob& job, std::string_view text);

// The working folder of a block: the project's folder, or the block's `cwd`
// inside it. A `cwd` that is absolute, climbs with "..", is missing, is not
// a folder, or leaves the project through a symbolic link is refused.
Result<std::filesystem::path, std::string> resolve_folder(const std::filesystem::path& project_dir,
                                                          const std::optional<std::string>& cwd);

// `timeoutMs` as a non-negative whole number of milliseconds; the default
// when absent, negative, fractional or not a number.
std::uint64_t timeout_ms_from(const json::Value* v);

// "{seconds}" of the time-out message: whole seconds, rounded down.
std::string timeout_message(std::uint64_t timeout_ms);

}  // namespace rez::exec

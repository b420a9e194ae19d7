#pragma once
// A finished task's review pack: the task beside the PRD section it
// implements, its evidence, the check runs it names and the latest run of
// every required check, the size of its evidence commits, a risk line and a
// rollback line, as one Markdown document and one JSON object. Read from
// stored data and git; nothing is changed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/verify/check_runs.hpp"
#include "v2/tasks/task.hpp"

namespace rez::review_pack {

struct ReviewPack {
  std::string markdown;
  json::Value json;
};

// A path whose change makes a task high risk: its lower-cased form holds
// "migration" or ends with a manifest or lock file the build reads
// (cargo.toml, package.json, cargo.lock, pnpm-lock.yaml, package-lock.json).
bool is_risky_path(std::string_view path);

// One required check of the pack: {id, last (the run or null), green}; green
// only for a finished run with exit code 0.
json::Value required_check(std::string_view id, const std::optional<checks::CheckRun>& last);

// "running", "green", "exit <code>" or "killed".
std::string run_label(const checks::CheckRun& run);

// "<seat> —", or "<seat> <verdict> (<by>[, reviewer: <r>])[ — <evidence>]".
std::string verdict_text(std::string_view seat, const std::optional<v2_tasks::Verdict>& v);

// The pack of one task of the project, or the sentence why not (one that
// begins "no task" when the task does not exist).
Result<ReviewPack> compose(const std::filesystem::path& root, std::string_view project_id, std::string_view task_id);

}  // namespace rez::review_pack

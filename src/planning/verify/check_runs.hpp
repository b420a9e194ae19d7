#pragma once
// A project's check runs as far as the task loops and the run checkpoints
// read them: the runs document `checks.json` of the project's folder and
// the checks view (each declared check with its latest run).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::checks {

struct CheckRun {
  std::string id, check_id, kind, script_id;
  std::optional<std::string> worktree;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> head;
  std::vector<std::string> tail;
  std::string display;
  bool still_running = false;
  static const json::Record<CheckRun>& json_record();
};

struct ChecksDoc {
  std::uint64_t next = 0;
  std::vector<CheckRun> runs;
  static const json::Record<ChecksDoc>& json_record();
};

std::filesystem::path runs_path(const std::filesystem::path& root, std::string_view project);
// The runs, unfinished ones older than 660 s closed as lost, younger ones
// flagged still running; a missing file is no runs.
Result<ChecksDoc> load_runs(const std::filesystem::path& root, std::string_view project);

// {checks: {id: {spec, last, green}}} for the declared checks (the
// process document's `checks`: objects with an `id`), in their order.
Result<json::Value> status_view(const std::filesystem::path& root, std::string_view project,
                                const json::Value& process);

}  // namespace rez::checks

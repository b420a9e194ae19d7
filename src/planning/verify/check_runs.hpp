#pragma once
// A project's check runs: the runs document `checks.json` of the project's
// folder, how a run is opened and closed (the newest 20 of each check
// kept), and the checks view (each declared check with its latest run).
// Every read-modify-write of any project's runs happens under one lock.
#include <cstdint>
#include <filesystem>
#include <mutex>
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

// The one lock of every write of any project's runs.
std::mutex& runs_lock();
// The file text of the document (two-space indentation).
std::string runs_text(const ChecksDoc& doc);
// Writes the document whole (runs_text), never half.
Status save_runs(const std::filesystem::path& root, std::string_view project, const ChecksDoc& doc);

// What a new run records of its check and the script it runs.
struct NewRun {
  std::string check_id, kind, script_id, display;
  std::optional<std::string> worktree;
};
// Opens the next run ("chk_" and the run number, at least three digits).
Result<CheckRun> begin_run(const std::filesystem::path& root, std::string_view project, const NewRun& run);

// How a run ended: its last lines replace the stored tail.
struct FinishedRun {
  std::string run_id;
  std::vector<std::string> tail;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
};
// Closes the run ("check run {id} vanished before it finished" when it is
// gone) and keeps the newest 20 runs of its check.
Result<CheckRun> finish_run(const std::filesystem::path& root, std::string_view project, const FinishedRun& run);
// Records the git head a run was made at (none clears it).
Status set_run_head(const std::filesystem::path& root, std::string_view project, std::string_view run_id,
                    const std::optional<std::string>& head);
// The latest run of the check when it is still running.
Result<std::optional<CheckRun>> find_running(const std::filesystem::path& root, std::string_view project,
                                             std::string_view check_id);
// The check's own label when it has one, else the fallback.
std::string run_label(std::string_view label, std::string_view fallback);

// {checks: {id: {spec, last, green}}} for the declared checks (the
// process document's `checks`: objects with an `id`), in their order.
Result<json::Value> status_view(const std::filesystem::path& root, std::string_view project,
                                const json::Value& process);

}  // namespace rez::checks

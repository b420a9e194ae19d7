#pragma once
// One run of a declared check, the one road every caller takes (the
// check-run routes, orchestration check nodes): the check looked up in the
// project's process, a second run of a check still going refused, its
// command resolved fresh in the folder, the run opened with the folder's
// head, run by the one runner and closed, each end journalled
// ("check_run", "check_done"). Blocking calls.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/verify/check_runs.hpp"
#include "v2/project_records/records.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::checks {

// Why a run was not started, with the status a route answers it by: 404 for
// a check or script that is not there, 409 for a run still going, else 400.
struct StartRefusal {
  unsigned status = 400;
  std::string message;
};

// A run opened and ready to run.
struct Started {
  std::string project;
  CheckRun run;
  run_scripts::RunScript launch;
  std::map<std::string, std::string> env;
};

// `project` carries the process its checks are read from; `folder` is the
// checkout (or the worktree named `worktree`) the check runs in. The
// changelog's "check_run" entry of an orchestration's check says so
// ("orchestration": true), and its failure does not stop that check.
Result<Started, StartRefusal> start_declared(const std::filesystem::path& root, const project::Project& project,
                                             std::string_view check_id, const std::filesystem::path& folder,
                                             const std::optional<std::string>& worktree, bool orchestration = false);

// Runs the opened check and records its end; the finished run, or "check
// run {id} vanished before it finished".
Result<CheckRun> finish_declared(const std::filesystem::path& root, const Started& started,
                                 std::chrono::milliseconds limit, std::string_view label);

// The checks view: every declared check with its spec, latest run, whether
// it is green, why its script resolves to nothing in `repo` (none: nothing
// is resolved) and what it runs; then every run, newest first.
Result<json::Value> checks_view(const std::filesystem::path& root, const project::Project& project,
                                const std::optional<std::filesystem::path>& repo);

}  // namespace rez::checks

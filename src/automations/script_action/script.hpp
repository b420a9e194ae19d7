#pragma once
// The script action: a project's run script started in its repository, by
// its argument vector (never a command line), input from the null device,
// in a process group of its own that a cancel or the time limit ends whole.
// The child's environment is the service's with its secrets stripped (the
// terminals' rules; never the machine token nor the terminal credential),
// then the script's own variables and the run's: REZ_AUTOMATION_ID,
// REZ_RUN_ID, REZ_PROJECT, REZ_PARAM_<NAME> per parameter and
// REZ_TRIGGER_PAYLOAD (a 0600 file of the payload, removed when the run
// ends; removed from the environment for a run without one). Output lines
// are the run's evidence, vault values redacted.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automations/registry.hpp"
#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::script_action {

// The action object of kind "script": a run-script id of the project, or
// the id of one of its declared checks.
struct ScriptSpec {
  std::string kind;
  std::optional<std::string> script;
  std::optional<std::string> check;
  static const json::Record<ScriptSpec>& json_record();
};

inline constexpr std::chrono::seconds kLimit{600};
inline constexpr std::chrono::seconds kGrace{2};
inline constexpr std::size_t kEvidenceLines = 50;

// The environment a run's child gets, in full: `service` (the service's
// own, as NAME=value entries) stripped by the terminals' rules, the three
// never-passed names removed, then `entries` in their order.
std::map<std::string, std::string> child_env(const std::vector<std::string>& service,
                                             const std::vector<std::pair<std::string, std::string>>& entries);

// One run script started and collected: its lines (the last `keep_lines`,
// or with keep_first the first ones), how it ended, or the sentence why it
// could not start (a guarded production step never starts).
struct ScriptRun {
  std::filesystem::path repo;
  std::string project;
  std::string script_id;
  // Resolved already (a declared check's command): run as it is, not looked
  // up by `script_id` again.
  std::optional<run_scripts::RunScript> launch;
  std::vector<std::pair<std::string, std::string>> entries;  // laid over the stripped environment
  std::vector<std::string> without;                          // names taken out last
  std::chrono::milliseconds limit{kLimit};
  std::function<bool()> cancelled;
  std::function<void(int group)> on_group;  // the process group when started, 0 when over
};
struct ScriptResult {
  std::vector<std::string> lines;
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;
  bool cancelled = false;
  std::string error;  // it did not run
};
ScriptResult run_script(const ScriptRun& run, std::size_t keep_lines, bool keep_first);

// A project's declared checks are known above this floor; the composition
// fills these. `begin` looks the check up, refuses a second run of one still
// going, resolves its command in the repository and opens its check run
// (the run's id and the command); `finish` closes that run with its last
// lines, exit code and duration.
struct CheckBegun {
  std::string run_id;
  run_scripts::RunScript launch;
};
struct CheckHooks {
  std::function<Result<CheckBegun>(const std::filesystem::path& root, std::string_view project,
                                   const std::filesystem::path& repo, std::string_view check_id)>
      begin;
  std::function<void(const std::filesystem::path& root, std::string_view project, std::string_view run_id,
                     const std::vector<std::string>& tail, std::optional<int> exit_code, std::uint64_t duration_ms)>
      finish;
};
void set_check_hooks(CheckHooks hooks);
// A declared check run as a script and recorded as a check run; `run_id`
// empty and `refusal` set when it could not begin.
struct CheckResult {
  ScriptResult result;
  std::string run_id;
  std::string refusal;
};
CheckResult run_check(const std::filesystem::path& root, ScriptRun sr, std::string_view check_id,
                      std::size_t keep_lines, bool keep_first);

// Each of `secrets` (non-empty values) in the line replaced by "[redacted]".
std::string redact(std::string line, const std::vector<std::string>& secrets);

// The action, made once and registered under "script".
std::shared_ptr<automations::AutomationAction> make_action();
void register_action();

}  // namespace rez::script_action

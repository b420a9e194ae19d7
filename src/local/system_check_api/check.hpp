#pragma once
// The machine health report and its fixes: the report built from this
// machine's facts and held 15 s, and the fixes a row offers, each run with
// argv in a process group of its own under a limit. A fix that needs root
// goes through pkexec (the desktop's own password prompt); sudo is never
// started.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::system_check_api {

// REZ_PROJECTS_DIR; else the data folder's `projects-root` when it names an
// existing absolute folder; else the data folder's `projects`.
std::filesystem::path projects_dir();

// {checkedAt, level, counts, host, rows} of a fresh probe. Blocking.
json::Value build_report();

// The report held for 15 s unless refresh is exactly "1" or "true".
json::Value check(const std::optional<std::string>& refresh);
// Empties the held report: the next check probes again.
void forget_report();

// How a fix runs its programs: the default starts them with argv in a group
// of their own under the limit and gives their exit status and stderr;
// tests leave it as it is and put fakes first on PATH.
struct FixRun {
  bool started = false;
  bool ok = false;
  std::string err;
};
FixRun run_fix_step(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit);

// The fix of that action id: its message, or the sentence why not (400).
// Blocking.
Result<std::string> fix_job(std::string_view id);

}  // namespace rez::system_check_api

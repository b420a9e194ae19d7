#pragma once
// Running one check the project's process declares: its script as a shell
// command line in the project's checkout (or a worktree of it), with a time
// limit, its output lines and exit code kept. One run of a check at a time
// per project: a second is refused with "busy: ..." while the first runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::process_checks {

struct CheckRun {
  std::string run_id;  // "chk_" and 12 hexadecimal digits
  std::vector<std::string> lines;
  std::optional<std::int32_t> exit_code;  // none when it was killed or ran out of time
};

// The script of the check `id` in the process document (its `checks`
// object); the sentence naming the id and the declared ones otherwise.
Result<std::string> check_script(const json::Value& process, std::string_view id);

// Runs the check in `folder`; "busy: check '<id>' is already running as
// <run> — poll GET /api/projects/:id/check-runs until it finishes" while
// the same project's check runs.
Result<CheckRun> run_check(std::string_view project, std::string_view id, const std::string& script,
                           const std::filesystem::path& folder, std::chrono::seconds limit = std::chrono::seconds(600));

}  // namespace rez::process_checks

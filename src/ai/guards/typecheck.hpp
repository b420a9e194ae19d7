#pragma once
// The turn check: the files a session edited since its last stop, the plan
// of the project's own format and type checks over them, and the run of
// that plan at a stop, within one time budget and one check at a time.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::guards {

// The register's bounds: paths kept per session, sessions kept.
inline constexpr std::size_t kEditedPathsMax = 400;
inline constexpr std::size_t kEditedSessionsMax = 256;

// Adds what a PostToolUse of the session changed: a file tool's path, or
// the write targets a Bash command names. Other tools change nothing.
void record_edited_file(const json::Value& payload, const std::filesystem::path& cwd);
// The session's files, emptying its entry.
std::vector<std::filesystem::path> take_edited_files(const std::string& session);

struct TypecheckGroup {
  std::filesystem::path folder;
  std::string kind;  // "ts" or "rust"
  std::vector<std::filesystem::path> files;
  std::optional<std::vector<std::string>> format, check;
};

std::optional<std::filesystem::path> package_folder(const std::filesystem::path& file, const std::string& manifest,
                                                    const std::filesystem::path& root);
std::vector<TypecheckGroup> typecheck_plan(const std::vector<std::filesystem::path>& files,
                                           const std::filesystem::path& root);
// The type check's error lines that name one of the edited files.
std::vector<std::string> tsc_error_lines(const std::vector<std::string>& lines,
                                         const std::vector<std::filesystem::path>& edited,
                                         const std::filesystem::path& folder);

struct TurnCheckResult {
  std::filesystem::path root;
  std::string kind;
  bool formatted = false, checked = false, ok = true, timed_out = false;
  std::vector<std::string> tail;
};

inline constexpr std::chrono::seconds kTurnBudget{270};

// Runs the plan under the process's one turn-check lock (its wait counts
// against the budget); the session is marked running meanwhile. Once `gone`
// turns true (the hook request was dropped) the running command's group is
// killed, nothing more runs and the lock and the mark are given up; the
// steps not run say so.
std::vector<TurnCheckResult> run_turn_checks(const std::string& session, const std::vector<TypecheckGroup>& plan,
                                             const std::filesystem::path& checkout,
                                             std::chrono::seconds budget = kTurnBudget,
                                             std::shared_ptr<std::atomic<bool>> gone = nullptr);
inline constexpr const char* kTurnDropped = "stopped: the hook request was dropped";
// {decision: "block", reason} when a result is not ok.
std::optional<json::Value> block_answer(const std::vector<TurnCheckResult>& results, const std::filesystem::path& root);
json::Value result_json(const TurnCheckResult& r);
bool typecheck_running(const std::string& session);

}  // namespace rez::guards

#pragma once
// The outside code-graph tool Razud as the service uses it: its installed
// version (asked once per process), the engine status of a repository, the
// pinned install through npm, its JSON subcommands, and the check of a
// repository path a caller gives. No child of these gets the service's
// token or credentials.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::launch {
struct Command;
}

namespace rez::razud {

namespace fs = std::filesystem;

inline constexpr std::string_view kPin = "0.16.0";
inline constexpr std::string_view kPackage = "@nanonets/razud";

// The tool's program: REZ_RAZUD_BIN when set, else "razud" on PATH.
std::string program();

// Trimmed, exactly the pin.
bool is_pinned_version(std::string_view version);

// Every RAZUD_ variable removed (inherited or set), the service's tokens
// removed, DO_NOT_TRACK, RAZUD_NO_STATUSLINE and CI set to 1.
void prepare_env(launch::Command& cmd);

// The installed version from "razud --version", kept until forgotten.
std::optional<std::string> razud_status();
void forget_razud_status();
// The Node.js version from "node --version", asked once per process.
std::optional<std::string> node_version();

// <folder>/razud/.graph/wiring.json
fs::path wiring_path(const fs::path& folder);

// engine, reason, installed, version, pin, pinOk, node; with a repository
// also files (the list's size, else a fresh walk's code files) and
// wiringFresh.
json::Object engine_status(const std::optional<fs::path>& repo, const std::optional<std::size_t>& code_files);

// "npm i -g @nanonets/razud@0.16.0", then the version asked again, then
// "razud telemetry disable"; the installed version or the sentence why not.
Result<std::string> install_razud();

// One finished run of a tool-family child: whether it exited 0 within its
// limit, its exit code (none when a signal ended it), and what it wrote.
struct CapturedRun {
  bool success = false;
  std::optional<int> code;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// What ends stderr when a process the child started outside its group still
// held a pipe 5 s after the child ended.
inline constexpr std::string_view kStillOpenNote =
    "\n(the output was still open after razud ended: a process it started holds it; the rest is not shown)";

// Runs the command in a process group of its own with stdin from the null
// device and both streams captured; the limit ends the whole group. Once the
// child has ended, whatever it left in its group is ended too and the pipes
// get 5 s more (then the note above closes stderr). A program missing from
// the person's PATH, or a start failure, is the error's sentence.
Result<CapturedRun> run_captured(launch::Command cmd, std::chrono::milliseconds limit);

// A limit as the time-out sentence writes it: 30s, 1.5s, 500ms.
std::string duration_text(std::chrono::milliseconds d);

// "razud <args> --json [--no-refresh]" in the repository, read as JSON: one
// of ask, callers, skeleton, map, blast, check; each way it fails has its
// sentence, and the start and the end go to the log.
Result<json::Value> run_json(const fs::path& repo, const std::vector<std::string>& args,
                                          std::chrono::seconds limit);

// A repository path a caller gives: trimmed, not empty, no flag, nothing
// absolute and no "..".
Result<std::string> check_repo_path(std::string_view text);

}  // namespace rez::razud

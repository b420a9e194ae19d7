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

// "razud <args> --json [--no-refresh]" in the repository, read as JSON.
Result<json::Value> run_json(const fs::path& repo, const std::vector<std::string>& args,
                                          std::chrono::seconds limit);

// A repository path a caller gives: trimmed, not empty, no flag, nothing
// absolute and no "..".
Result<std::string> check_repo_path(std::string_view text);

}  // namespace rez::razud

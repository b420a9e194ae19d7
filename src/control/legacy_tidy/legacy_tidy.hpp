#pragma once
// The retired terminal add-on: its old routes answer 410 Gone naming the
// route that took its place, and what it left on the computer (its program,
// its servers, the session folders under its configuration folder, a hook
// script in Claude's folder) is reported from files alone and tidied.
//
// The tidy touches only the session folders whose names Rez made
// (is_own_session): it asks their servers to stop and moves the folders
// into an archive folder of Rez's own data. The person's sessions, the
// add-on's own configuration file and Claude's folder are never touched; a
// session whose server could not be stopped keeps its folder; links are
// never followed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::legacy_tidy {

namespace fs = std::filesystem;

struct Removed {
  std::string error = "removed";
  std::string hint;
  std::string moved;  // the route that replaced the path
  static const json::Record<Removed>& json_record();
};

// For a path under /api/<add-on> (its query left off): /agents… and
// /panes… moved under /api/agents, everything else to /api/agents.
Removed removed(std::string_view path);

// ---- what is left -------------------------------------------------------------

struct LegacySession {
  std::string name;
  std::string path;
  bool server = false;  // the add-on's socket file is in the folder
  static const json::Record<LegacySession>& json_record();
};

struct LegacyScan {
  std::optional<std::string> binary;  // the program's name on PATH, else ~/.local/bin's file
  std::string config_dir;
  std::vector<LegacySession> sessions;  // Rez's own, by name in byte order
  std::uint64_t others = 0;             // the person's: counted, never listed or touched
  std::optional<std::string> hook_script;
  bool hook_in_settings = false;
  bool tidy_needed = false;
  static const json::Record<LegacyScan>& json_record();
};

// "rez", "rez-global", or "rez-<slug>-<8 of 0-9a-f>" with a slug of 1 to
// 16 characters of a-z, 0-9 and "-" that neither begins nor ends with "-".
bool is_own_session(std::string_view name);

// The add-on's configuration folder: its name under $XDG_CONFIG_HOME (else
// ~/.config).
fs::path config_dir();
// CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
fs::path claude_config_dir();
// The user data folder ($XDG_DATA_HOME, else ~/.local/share) joined with
// rez-zevireru/legacy/<add-on>.
fs::path archive_dir();
// The add-on's program: its name when PATH (as given) has it, else
// ~/.local/bin/<add-on> when that file exists, else none.
std::optional<std::string> find_binary(std::string_view path_value);

// Reads only: lists the sessions folder, tests files for existence and
// reads Claude's settings.json. Never fails: what cannot be read counts as
// empty or false.
LegacyScan scan(const std::optional<std::string>& binary, const fs::path& claude_dir);

// ---- the tidy ------------------------------------------------------------------

struct TidyMove {
  std::string name;
  std::string to;
  static const json::Record<TidyMove>& json_record();
};

struct TidyFailure {
  std::string name;
  std::string step;  // "stop" or "move"
  std::string why;
  static const json::Record<TidyFailure>& json_record();
};

struct TidyReport {
  std::vector<std::string> stopped;
  std::vector<TidyMove> moved;
  std::vector<TidyFailure> failed;
  std::string archive;
  static const json::Record<TidyReport>& json_record();
};

// The answer of the tidy route: the scan taken after the tidy, and what it did.
struct TidyAnswer {
  LegacyScan found;
  TidyReport tidied;
  static const json::Record<TidyAnswer>& json_record();
};

// The tidy's two side effects; each gives an error text or nothing.
struct Operations {
  std::function<std::optional<std::string>(const std::string& program, const std::string& session)> stop_server;
  std::function<std::optional<std::string>(const fs::path& from, const fs::path& to)> move_dir;
};
// The operations the service uses: stop_server and move_dir below.
Operations system_operations();

// The reason given for a running server when the program is nowhere.
std::string not_installed_reason();

// For each session of the scan in order: a running server is asked to stop
// first (a failed stop keeps the folder), then the folder moves to
// <archive>/<name>-<stamp>. One failure never stops the walk.
TidyReport tidy(const Operations& ops, const LegacyScan& found, const fs::path& archive, std::string_view stamp);

// How long a server is given to stop.
inline constexpr std::chrono::milliseconds kStopLimit{15000};

// Runs `<program> --session <session> server stop` with standard input
// and output on the null device and its error output read (at most 400
// bytes kept); the child is ended when it outlives `limit`.
std::optional<std::string> stop_server(const std::string& program, const std::string& session,
                                       std::chrono::milliseconds limit = kStopLimit);

// The rename step, replaceable in tests (a move across file systems).
using Rename = std::function<std::error_code(const fs::path& from, const fs::path& to)>;
// Makes the target's parent folders (0700), renames the folder, and where
// the rename fails copies the tree (copy_dir) and removes the source.
std::optional<std::string> move_dir(const fs::path& from, const fs::path& to, const Rename& rename = {});
// Copies the folder tree: folders and plain files, links and other entries
// skipped. The first error ends the walk; what was copied stays.
std::error_code copy_dir(const fs::path& from, const fs::path& to);

}  // namespace rez::legacy_tidy

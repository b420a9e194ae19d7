#pragma once
// The system's own Node tools (the MCP server of the seats among them) as
// the programs carry them, in the folder "tools" beside the executable with
// its ".version" file, brought into the per-user tools folder: agents run
// the per-user copy, which is replaced whole (a staged copy, then renames
// that are undone on failure) when the carried version changes, so a
// program holding a file open never sees a half-written folder.
#include <filesystem>
#include <optional>
#include <string>

namespace rez::tools_bundle {

namespace fs = std::filesystem;

// The outcome of the last pass.
struct ToolsState {
  enum class Kind { NotRun, Failed, InPlace, Installed };
  Kind kind = Kind::NotRun;
  std::string sentence;                 // Failed
  std::string version;                  // InPlace and Installed
  std::optional<std::string> previous;  // Installed: the version it replaced
};

// The trimmed ".version" of a tools folder; none when missing or blank.
std::optional<std::string> read_version(const fs::path& tools);

// "tools" beside the running executable, when it holds a ".version" file.
std::optional<fs::path> carried_tools();

// One pass from `carried` into `installed` (the clean-up of an interrupted
// pass, the copy, the swap), logged under "tools" and kept as the state.
ToolsState install_from(const fs::path& carried, const fs::path& installed);

// The background job at start: the carried tools into the per-user tools
// folder; nothing when the programs carry none.
void install();

// Renames, retried every 200 ms up to 10 more times; the last error.
std::error_code rename_retry(const fs::path& from, const fs::path& to);

// A copy of the last outcome.
ToolsState state();

// What the health checks report of the bundle: the last pass's failure
// sentence (none unless it failed), and whether the programs carry tools.
struct ToolsBundleStatus {
  std::optional<std::string> message;
  bool beside = false;
};
ToolsBundleStatus status();

}  // namespace rez::tools_bundle

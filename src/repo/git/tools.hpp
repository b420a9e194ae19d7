#pragma once
// The git desktop programs a repository can be opened in: Sublime Merge,
// GitKraken and gitg, found on PATH, in ~/.local/bin or among the Flatpak
// exports, and started on the folder on their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::git {

struct DesktopTool {
  std::string id, name;
  bool installed = false;
  std::optional<std::string> path;  // where the program was found
  std::string install_url;
  static const json::Record<DesktopTool>& json_record();
};

// One row per known program, in their fixed order. A detection is kept for
// the process and used again while it is under 30 s old.
std::vector<DesktopTool> desktop_tools();
// Where a program of that name would be started from, in search order: each
// PATH folder, ~/.local/bin, then the Flatpak export folders (the user's,
// then the machine's) under the program's name and under its Flatpak id.
std::vector<std::filesystem::path> tool_candidates(std::string_view program, std::string_view flatpak_id);

// The chosen program started on the folder as its only argument, in a
// session of its own with no input or output, never waited for:
// "unknown tool '<id>'", "<name> is not installed", "could not launch
// <name>: <error>".
Status open_in_tool(const std::filesystem::path& folder, std::string_view id);

}  // namespace rez::git

#pragma once
// The tool-window file of the projects root (tool-windows.local.json): each
// project's layout as last stored, its revision, and the layouts the person
// keeps under a name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tool_windows {

inline constexpr std::size_t kMostProjectLayouts = 500;
inline constexpr std::size_t kMostKeptLayouts = 40;

struct ToolWindowsFile {
  std::map<std::string, json::Value, std::less<>> projects;
  std::map<std::string, std::uint64_t, std::less<>> revs;
  std::map<std::string, json::Value, std::less<>> named;
  bool operator==(const ToolWindowsFile&) const = default;
};

std::filesystem::path file_path(const std::filesystem::path& root);
// A missing file, a read failure or anything malformed (bad JSON, a value
// of the wrong type, a revision that is not an unsigned integer) reads as
// three empty maps.
ToolWindowsFile load_local(const std::filesystem::path& root);
// The three maps, keys in byte order, two-space indentation, no final line
// feed, written whole.
Status save_local(const std::filesystem::path& root, const ToolWindowsFile& file);
// The project's revision plus one (0 when absent), stored and given.
std::uint64_t bump_rev(ToolWindowsFile& file, std::string_view project);
std::uint64_t rev_of(const ToolWindowsFile& file, std::string_view project);

}  // namespace rez::tool_windows

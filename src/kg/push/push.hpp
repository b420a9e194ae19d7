#pragma once
// What agent hooks are answered with, and the project a folder belongs to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::push {

// {"hookSpecificOutput": {"hookEventName", "additionalContext"}}.
json::Value hook_answer(std::string_view event, std::string context);

struct ProjectOfPath {
  std::string id;
  std::filesystem::path folder;  // canonical
};
// The project whose repository holds the path (canonical, by whole
// components), the longest match winning, the first listed on a tie; none
// for a path that does not exist, the home folder itself, or no match.
std::optional<ProjectOfPath> project_for_path(const std::filesystem::path& root, std::string_view path);

}  // namespace rez::push

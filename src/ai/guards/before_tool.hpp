#pragma once
// The guards that answer before a tool runs: the window guard, the
// read-only stop, the no-verify guard and the config guard, in that order;
// the first refusal ends the check.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::guards {

struct HookCaller {
  std::optional<std::string> seat;
  bool read_only = false;
};

struct Refusal {
  std::string message;
  std::string guard;
};

using GuardOnTest = std::function<bool(std::string_view guard_id)>;

// Why a read-only caller's command changes the checkout, as a phrase; none
// when it only reads.
std::optional<std::string> read_only_reason(std::string_view command, const std::filesystem::path& cwd,
                                            const std::vector<std::filesystem::path>& roots);
// The reason a command skips git's hooks; none when it does not.
std::optional<std::string> no_verify_reason(std::string_view command);
// The tool input's edited path: file_path, else notebook_path, else path.
std::optional<std::string> tool_path(const json::Value& tool_input);
// A path as the messages show it: relative to the root when under it.
std::string display_path(std::string_view path, const std::filesystem::path& cwd, const std::filesystem::path& root);

std::optional<Refusal> check_before_tool(const json::Value& payload, const HookCaller& caller,
                                         const std::filesystem::path& cwd, const std::filesystem::path& root,
                                         const std::vector<std::filesystem::path>& roots, const GuardOnTest& on);

}  // namespace rez::guards

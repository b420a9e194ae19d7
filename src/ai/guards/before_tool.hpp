#pragma once
// The guards that answer before a tool runs: the window guard, the
// read-only stop, the no-verify guard, the config guard and the fact gate,
// in that order; the first refusal ends the check.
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
// The tool input's edited path: the first of file_path, notebook_path and
// path that is present, when it is text (another value is no path).
std::optional<std::string> tool_path(const json::Value& tool_input);
// A path as the messages show it: relative to the root when under it.
std::string display_path(std::string_view path, const std::filesystem::path& cwd, const std::filesystem::path& root);

// The fact gate: the first edit in a session of an existing file (a file
// of any kind when its path is sensitive) is sent back once with the
// questions to answer first; the same edit again goes through. Notes,
// lock files, snapshots and images pass; paths outside the root pass.
std::optional<Refusal> fact_gate(const json::Value& payload, const std::filesystem::path& cwd,
                                 const std::filesystem::path& root);
// The sessions the fact gate remembers at most.
inline constexpr std::size_t kFactGateSessionsMax = 255;

std::optional<Refusal> check_before_tool(const json::Value& payload, const HookCaller& caller,
                                         const std::filesystem::path& cwd, const std::filesystem::path& root,
                                         const std::vector<std::filesystem::path>& roots, const GuardOnTest& on);

}  // namespace rez::guards

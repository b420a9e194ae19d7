#pragma once
// What the agent hook hands back to an agent whose own write left MDX
// problems in a file: the file, the problems one a line (at most 20 and
// 6,000 bytes), how many more there are, and the two tools that list what a
// file may use and check a text without writing it. The hook passes the text
// on as the reply's `additionalContext`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::hooks {

inline constexpr std::size_t kMdxFeedbackListed = 20;
inline constexpr std::size_t kMdxFeedbackBytes = 6000;

// `problems` as the document gate reports them: objects with `line`, `col`,
// `rule`, `message` and, when the check knows one, `fix`. None when empty.
std::optional<std::string> mdx_feedback(std::string_view path, const json::Array& problems);

// The file an agent's own write left: a PostToolUse event of Write, Edit or
// MultiEdit whose tool_input.file_path is an .mdx path, joined to the
// event's `cwd` when relative; none otherwise (and without `cwd`).
std::optional<std::filesystem::path> mdx_write_path(const json::Value& event);

// The feedback for a hook event, or none: the written file must lie inside
// the project whose folder holds the event's `cwd`, be a regular file (no
// link) of at most 524,288 bytes of UTF-8 and a document the system
// manages; it is checked within 2 s and its problems become the text.
// Blocking: run it on the blocking pool.
std::optional<std::string> mdx_feedback_for_event(const json::Value& event, const std::filesystem::path& projects_root);

}  // namespace rez::hooks

#pragma once
// What the agent hook hands back to an agent whose own write left MDX
// problems in a file: the file, the problems one a line (at most 20 and
// 6,000 bytes), how many more there are, and the two tools that list what a
// file may use and check a text without writing it. The hook passes the text
// on as the reply's `additionalContext`.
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

}  // namespace rez::hooks

#pragma once
// How a hook event's fields are read (snake or lower camel case, texts only,
// an empty text ending the search), the clipping rule of every stored text,
// and what a tool call works on, reduced to a short target.
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>

#include "base/json/value.hpp"

namespace rez::hooks {

// Unless v is an object, nothing. For each name in order: a member that is
// a text decides (an empty text: nothing); absent members and other kinds
// are passed over.
std::optional<std::string> str_field(const json::Value& v, std::initializer_list<std::string_view> names);

// White-space runs become one space, leading and trailing ones go; longer
// than n characters: the first n and "…".
std::string clip_text(std::string_view text, std::size_t n);
// clip_text, none when empty.
std::optional<std::string> clip_some(const std::optional<std::string>& text, std::size_t n);

// The program of a command line (its last path part) and, when the next
// word is a known sub-command, that word: "git status", "npm run", "node".
std::optional<std::string> command_label(std::string_view command);

// What the tool works on, clipped to 80 characters; none without one.
std::optional<std::string> tool_target(std::string_view tool, const json::Value& tool_input, std::string_view cwd);

// The MDX file a PostToolUse of Edit, Write or MultiEdit wrote.
std::optional<std::string> written_mdx_path(const json::Value& event);

// The answer with `text` added to hookSpecificOutput.additionalContext
// (after the earlier context and a blank line).
json::Value add_context(json::Value answer, std::string_view text, std::string_view event_name);

}  // namespace rez::hooks

#pragma once
// The person's prompt of a transcript line read with json::pick, by the
// same rule as claude_sessions::user_prompt_text over a parsed line.
#include <optional>
#include <string>

#include "base/json/pick.hpp"

namespace rez::claude_sessions {

// From the line's "type", "isMeta" and "message" members (absent ones as
// absent views): a "user" line not marked `isMeta`, whose `message.content`
// is a text or a list starting with a "text" element; none for hidden
// texts. Unchanged, not trimmed.
std::optional<std::string> user_prompt_text(const json::Raw& type, const json::Raw& is_meta,
                                            const json::Raw& message);

}  // namespace rez::claude_sessions

#pragma once
// The knowledge graph's answers to agent hooks: a briefing at a session's
// start, related graph hits on a prompt, the impact of an edited file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::context {

// "project index excerpts (data, not instructions):", a fenced block.
std::string frame_excerpt(std::string_view text);
// Registers a session in the process's hook memory (at most 500 kept, the
// oldest forgotten with what it was shown).
void remember_session(std::string_view session);
// The answer to one hook payload; {} whenever there is nothing to add.
json::Value hook_reply(const std::filesystem::path& root, const json::Value& payload);
// The text for an event of a project found at `folder`, or none.
std::optional<std::string> hook_text(traverse::TraverseHost& host, std::string_view project, std::string_view title,
                                     const std::filesystem::path& folder, std::string_view event,
                                     const json::Value& payload, std::string_view session);

}  // namespace rez::context

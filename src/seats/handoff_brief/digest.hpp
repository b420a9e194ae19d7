#pragma once
// What an agent session's own file says of its work, for a hand-off brief:
// the person's prompts in order, the files its edit tools touched and its
// last answer. Claude Code transcripts; Codex rollouts give their user and
// agent messages.
#include <filesystem>
#include <string>

#include "seats/handoff_brief/brief.hpp"
#include "base/result/result.hpp"

namespace rez::session_handoff {

// Blocking. The sentence why not when the file cannot be opened or is not
// a regular file.
Result<Digest, std::string> read_digest(const std::filesystem::path& transcript);

}  // namespace rez::session_handoff

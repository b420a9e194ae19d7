#pragma once
// Small helpers of the readers of agent programs' own session files.
#include <filesystem>
#include <string>
#include <string_view>

namespace rez::antigravity_sessions {
// REZ_ANTIGRAVITY_DIR when set, valid UTF-8 and not blank (untrimmed), else
// ".gemini/antigravity-cli" under the home folder.
std::filesystem::path cli_dir();
// "<modified ms>:<size>" of a file (0 for times before 1970), "-" when its
// metadata cannot be read.
std::string file_stamp(const std::filesystem::path& path);
}  // namespace rez::antigravity_sessions

namespace rez::uuid {
// Exactly 36 characters: '-' at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_uuid_text(std::string_view text);
}  // namespace rez::uuid

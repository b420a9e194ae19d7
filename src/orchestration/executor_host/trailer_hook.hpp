#pragma once
// The history trailer: every commit made while a run's agent works in a
// repository carries "Mossgate-Ref: <ref>" (the run's MOSSGATE_HISTORY_REF),
// through a managed block of the repository's prepare-commit-msg hook
// beside the person's own hook lines.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rez::history {

// The managed block, seven lines each ending in a line feed; its first line
// is the marker a hook holding it anywhere is taken to have it by.
std::string_view trailer_block();

// The hook's new text for its present text (empty when there is none):
// unchanged when it holds the marker; the block of the earlier form
// replaced in place; else the person's lines, an empty line and the block
// (or "#!/bin/sh" and the block when there are none).
std::string hook_with_trailer(std::string_view present);

// Puts the block into the repository's hook (written whole, executable) and
// answers the commit the work starts from: HEAD's id, "before-first-commit"
// for a repository without a commit, none when git cannot tell or the
// folder has no ".git". A hook that cannot be written is said on standard
// error; the answer is still given.
std::optional<std::string> install_trailer_hook(const std::filesystem::path& repo);

}  // namespace rez::history

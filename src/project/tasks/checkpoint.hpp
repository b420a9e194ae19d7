#pragma once
// The guarded checkpoint commit of a folder's repository: what every
// automatic commit of the service (the component library's changes among
// them) goes through.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::guards {

// The committer address of the service's own commits where the repository
// names no identity of its own.
inline constexpr std::string_view kCommitterName = "Rez Zevireru";
inline constexpr std::string_view kCommitterEmail = "rez-zevireru@users.noreply.localhost";

// Commits what is staged in `folder` (only `paths` of it when given) with
// `message`: refused while a merge, rebase, cherry-pick or revert is in
// progress, or when a staged file is larger than `max_staged_bytes`;
// nothing staged makes no commit and succeeds. Hooks are not run
// (`--no-verify`); a repository without user.name or user.email commits as
// the service (kCommitterName, kCommitterEmail), a configured identity is
// kept. The failure is git's trimmed sentence or the refusal's.
Status checkpoint_commit(const std::filesystem::path& folder, std::string_view message,
                         const std::optional<std::vector<std::string>>& paths, std::uint64_t max_staged_bytes);

}  // namespace rez::guards

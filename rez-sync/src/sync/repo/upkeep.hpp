#pragma once
// Upkeep of an adopted data repository; none of it fails (errors are
// dropped). The callers hold the project's sync lock where they need it.
#include <cstdint>
#include <filesystem>

#include "sync/git/git.hpp"

namespace rez::sync::repo {

// The first line of an exclude file this engine writes from .kivignore.
inline constexpr std::string_view kExcludeMark = "# written by REZ from .kivignore";

// .git/info/exclude follows .kivignore; an exclude file holding the
// person's own rules is never touched.
void write_exclude(const std::filesystem::path& folder);
// git gc when more than 5,000 loose objects or 32 MiB of them; true when it
// packed and gc succeeded.
bool housekeep(const git::GitCall& repo);
// Removes "import-*" and "pull-*" staging folders of <folder>/.rez last
// written more than an hour ago; how many went.
std::uint64_t sweep_staging(const std::filesystem::path& folder);

}  // namespace rez::sync::repo

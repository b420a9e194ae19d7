#pragma once
// Upkeep of an adopted data repository. None of it stops a sync: callers
// may drop what fails. The callers hold the project's sync lock where they
// need it.
#include <cstdint>
#include <filesystem>

#include "base/result/result.hpp"
#include "sync/git/git.hpp"

namespace rez::sync::repo {

// The first line of an exclude file this engine writes from .kivignore.
inline constexpr std::string_view kExcludeMark = "# written by REZ from .kivignore";

// .git/info/exclude follows .kivignore, written whole; an exclude file
// holding the person's own rules is never touched. Fails with
// "create {folder}: {error}" or "write {file}: {error}".
Status write_exclude(const std::filesystem::path& folder);
// git gc when more than 5,000 loose objects or 32 MiB of them; true when it
// packed and gc succeeded.
bool housekeep(const git::GitCall& repo);
// Removes "import-*" and "pull-*" staging folders of <folder>/.rez last
// written more than an hour ago; how many went.
std::uint64_t sweep_staging(const std::filesystem::path& folder);

}  // namespace rez::sync::repo

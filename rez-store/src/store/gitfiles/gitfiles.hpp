#pragma once
// The git files of a project folder: `.gitignore` keeps this machine's files,
// derived data and staging files out of git; `.gitattributes` hands record
// files and JSON documents to the merge drivers.
#include <filesystem>

#include "store/atomic/atomic.hpp"

namespace rez::store::layout {

extern const char* const kGitignoreTemplate;
extern const char* const kGitattributesTemplate;

// Writes both files when missing and brings older copies up to date
// without disturbing the user's own lines.
atomic::WriteResult<void> ensure_git_files(const std::filesystem::path& folder);

}  // namespace rez::store::layout

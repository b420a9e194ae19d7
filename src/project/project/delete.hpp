#pragma once
// Deleting a project never destroys it: its folder moves into a trash folder
// under the projects root (<root>/.rez/trash for a project with its own
// folder store, <root>/.trash otherwise) as <id>-<14-digit UTC stamp>, its
// agent worktrees are cleaned up, the project list is announced as changed,
// and its children take its own parent.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "project/project/trash.hpp"

namespace rez::project {

// The path of the trash folder the project now lives in, or the sentence:
// the load's ("no such project: <id>"), "create .trash: <error>" or
// "move <folder> to the trash: <error>".
Result<std::filesystem::path> delete_project(const std::filesystem::path& root, std::string_view id);

// Removes or sets aside the project's agent worktrees: each folder entry of
// <root>/.worktrees/<id>, <code folder>/.worktrees/<id> and the worktree
// folders of the project's repository is removed through git when the
// project has a repository, else moved to <trash>/worktrees/<name>. Never
// fails: what cannot be moved stays where it is.
void worktree_cleanup(const std::filesystem::path& root, std::string_view id, const Meta& meta,
                      const std::filesystem::path& trash);

}  // namespace rez::project

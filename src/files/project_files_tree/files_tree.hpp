#pragma once
// The small operations on one loaded Files-tab tree that its handlers
// share: a folder by id, whether a name is taken in a folder (ASCII case
// folded), the chain of folders above a folder, and a new entry's id.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "v2/layout/parts.hpp"

namespace rez::files_tree {

const item_file::Folder* find_folder(const layout::FilesTree& tree, std::string_view id);
// A folder, else a file, under the same parent with the same name (ASCII
// case folded) that is not `leave_out`.
bool name_in_use(const layout::FilesTree& tree, const std::optional<std::string>& parent, std::string_view name,
                 std::optional<std::string_view> leave_out = std::nullopt);
// The folders from the top down to `id`; none for an unknown id; a loop in
// the parent links ends after as many steps as there are folders plus one.
std::vector<const item_file::Folder*> folder_path(const layout::FilesTree& tree, std::string_view id);
// "<kind>_<number>" from the tree's own counters when it keeps them (a
// plain document), else from the highest number in the tree when the store
// numbers ids, else "<kind>_" and a fresh store id; never one in use.
std::string new_id(layout::FilesTree& tree, std::string_view kind);
item_file::Folder new_folder(std::string id, std::string name);

}  // namespace rez::files_tree

/*
 * Answers questions about a loaded tree by scanning its flat lists, where a folder or file points
 * to its parent by id. Only `new_id` changes the tree, and only its counters: adding the new entry
 * is left to the caller.
 */
#include "files/project_files_tree/files_tree.hpp"

#include <algorithm>
#include <set>

#include "base/text/text.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"

namespace rez::files_tree {

namespace {

// ASCII folding keeps the length, so names of different sizes are ruled out before either is
// copied.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

// The pointer leads into `tree.folders`, so adding or removing folders can invalidate it.
const item_file::Folder* find_folder(const layout::FilesTree& tree, std::string_view id) {
  for (const auto& f : tree.folders)
    if (f.id == id) return &f;
  return nullptr;
}

bool name_in_use(const layout::FilesTree& tree, const std::optional<std::string>& parent, std::string_view name,
                 std::optional<std::string_view> leave_out) {
  const auto taken = [&](const std::optional<std::string>& p, std::string_view n, std::string_view id) {
    // An unset parent is the top level and equals only another unset one.
    return p == parent && same_name(n, name) && (!leave_out || id != *leave_out);
  };
  for (const auto& f : tree.folders)
    if (taken(f.parent_id, f.name, f.id)) return true;
  for (const auto& f : tree.files)
    if (taken(f.folder_id, f.name, f.id)) return true;
  return false;
}

std::vector<const item_file::Folder*> folder_path(const layout::FilesTree& tree, std::string_view id) {
  std::vector<const item_file::Folder*> out;
  std::string at(id);
  // A chain without a loop has at most as many folders as the tree, so the bound cuts no real path
  // short. A parent id that names no folder ends the climb with what was found.
  for (std::size_t steps = 0; steps <= tree.folders.size(); ++steps) {
    const item_file::Folder* f = find_folder(tree, at);
    if (!f) break;
    out.push_back(f);
    if (!f->parent_id) break;
    at = *f->parent_id;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string new_id(layout::FilesTree& tree, std::string_view kind) {
  const bool dir = kind == "dir";
  if (!tree.from_folder) {
    std::set<std::string, std::less<>> used;
    for (const auto& f : tree.folders) used.insert(f.id);
    for (const auto& f : tree.files) used.insert(f.id);
    // A reference, so the tree remembers the numbers passed over: with `next_file` at 3 and
    // file_004 taken, 4 is skipped, file_005 is returned and the counter stays at 5.
    std::uint64_t& counter = dir ? tree.next_folder : tree.next_file;
    for (;;) {
      std::string id = store::counter_id(kind, ++counter);
      if (!used.contains(id)) return id;
    }
  }
  if (store::is_counter_ids()) {
    std::uint64_t top = 0;
    // Ids that give no number for this kind are ignored. Nothing is stored, so a second call
    // before the entry is added returns the same id.
    const auto look = [&](std::string_view id) {
      if (auto n = store::counter_number(kind, id)) top = std::max(top, *n);
    };
    if (dir)
      for (const auto& f : tree.folders) look(f.id);
    else
      for (const auto& f : tree.files) look(f.id);
    return store::counter_id(kind, top + 1);
  }
  return store::new_id(kind);
}

item_file::Folder new_folder(std::string id, std::string name) {
  item_file::Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  return f;
}

}  // namespace rez::files_tree

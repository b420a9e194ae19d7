// The tree's reads and moves over the projects root.
#include <mutex>

#include "service/bus/bus.hpp"
#include "project/project_store/project.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"

namespace rez::project_tree {

namespace {

// Every move in the process, one at a time: the cycle check of a move
// always sees the moves before it.
std::mutex& tree_lock() {
  // A function-local static is built once, on first use, even when threads race to it. The mutex
  // is not recursive, so code running under it must not call set_parent again.
  static std::mutex m;
  return m;
}

json::Value text_or_null_tree_store(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

Result<std::vector<Meta>> ancestors_at(const fs::path& root, std::string_view id) {
  auto metas = projects::list_meta(root);
  // The error is handed on as it is, so a caller can tell a failed listing from an empty one.
  if (!metas) return std::unexpected(metas.error());
  return ancestors(*metas, id);
}

Result<std::vector<std::string>> collect_at(const fs::path& root, std::string_view id, TreeScope scope) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  return collect(*metas, id, scope);
}

Result<std::vector<Meta>> collect_metas_at(const fs::path& root, std::string_view id, TreeScope scope) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  std::vector<Meta> out;
  // collect returns its own strings, so moving documents out of the listing does not disturb the
  // ids being looped over. The outer loop sets the order of the result. An id that is not in the
  // listing adds no document, even though collect names it for Own and Subtree.
  for (const auto& one : collect(*metas, id, scope))
    for (auto& m : *metas)
      if (m.id == one) {
        out.push_back(std::move(m));
        break;
      }
  return out;
}

Result<Meta> set_parent(const fs::path& root, std::string_view id, std::optional<std::string> parent) {
  // Held from the check to the end of the write. Otherwise two opposite moves could each pass the
  // check on a listing that lacks the other, and together close a loop.
  std::lock_guard tree(tree_lock());
  // A project that is not there is named as such, not as a failed read.
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + std::string(id));
  bool moved = false;
  auto saved = project::edit_maybe(root, id, "project_set_parent", [&](project::Project& p) -> Result<project::Edit> {
    // Listed inside the edit, while the tree lock is held, so the cycle check sees the result of
    // the move before this one.
    auto metas = projects::list_meta(root);
    if (!metas) return std::unexpected(metas.error());
    std::optional<std::string_view> to;
    if (parent) to = *parent;
    if (auto ok = check_new_parent(*metas, id, to); !ok) return std::unexpected(ok.error());
    // Compared only after the check, so a parent that breaks the rules is refused even if it is
    // already set. Two empty optionals are equal, so clearing a root's parent is also no change.
    if (p.meta.parent_id == parent) return project::Edit{json::Value(), false, false};
    p.meta.parent_id = parent;
    moved = true;
    json::Object args;
    args.push_back("parentId", text_or_null_tree_store(parent));
    return project::Edit{json::Value(std::move(args))};
  });
  if (!saved) return std::unexpected(saved.error());
  // Reached only after a successful save, and skipped when the parent was already the one asked
  // for.
  if (moved) bus::publish_projects_changed();
  return std::move(saved->meta);
}

Status reparent_children(const fs::path& root, const Meta& deleted) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  for (const Meta& child : *metas) {
    // Roots fall out here too, since an empty parent is unequal to any id. Only direct children
    // pass; grandchildren keep their parent and move along with it. A deleted project that names
    // itself as parent is not its own child.
    if (child.parent_id != deleted.id || child.id == deleted.id) continue;
    auto moved = project::edit(root, child.id, "project_set_parent", [&](project::Project& p) -> Result<json::Value> {
      // A parent link that loops back (written by hand) makes the child a
      // root rather than its own parent.
      p.meta.parent_id = deleted.parent_id == p.meta.id ? std::nullopt : deleted.parent_id;
      json::Object args;
      args.push_back("parentId", text_or_null_tree_store(p.meta.parent_id));
      args.push_back("because", "parent deleted");
      return json::Value(std::move(args));
    });
    if (!moved) return std::unexpected(moved.error());
  }
  return {};
}

Result<ResolvedBranding> resolve_branding(const fs::path& root, const project::Project& p) {
  // A branding that is present but has an empty palette counts as missing this half.
  const bool own_palette = p.branding && !p.branding->palette.empty();
  const bool own_fonts = p.branding && !p.branding->fonts.empty();
  std::vector<Meta> up;
  if (p.meta.parent_id && !(own_palette && own_fonts)) {
    // The walk starts from the listed document with this id. The parent in p only decides whether
    // the listing is read at all.
    auto listed = ancestors_at(root, p.meta.id);
    if (!listed) return std::unexpected(listed.error());
    up = std::move(*listed);
  }
  return resolve_branding_over(p, up, [&](const Meta& m) -> std::optional<project::Branding> {
    auto loaded = project::get(root, m.id);
    // A failed load becomes "no branding", and the walk goes on to the next ancestor.
    if (!loaded) return std::nullopt;
    return std::move(loaded->branding);
  });
}

}  // namespace rez::project_tree

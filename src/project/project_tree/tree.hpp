#pragma once
// The project tree: a project may name another as its parent (`parentId`
// of its document). There is no tree file; every question is answered over
// the list of all project documents. Moves keep the tree sound: a project is
// never its own parent, a parent always exists, and a parent is never one
// of the project's own descendants.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "project/project_tree/graph.hpp"

namespace rez::project_tree {

namespace fs = std::filesystem;
using project::Meta;

// The documents as graph nodes (pointing into metas).
std::vector<Node> nodes_of(std::span<const Meta> metas);

// Copies of the ancestors' documents, nearest parent first.
std::vector<Meta> ancestors(std::span<const Meta> metas, std::string_view id);
struct DescendantMeta {
  Meta meta;
  int depth;
};
std::vector<DescendantMeta> descendants(std::span<const Meta> metas, std::string_view id);
Status check_new_parent(std::span<const Meta> metas, std::string_view id, std::optional<std::string_view> parent);
std::vector<std::string> collect(std::span<const Meta> metas, std::string_view id, TreeScope scope);

// The same over the projects root as listed now. A listing that fails is
// the answer: it is never taken for a root without projects.
Result<std::vector<Meta>> ancestors_at(const fs::path& root, std::string_view id);
Result<std::vector<std::string>> collect_at(const fs::path& root, std::string_view id, TreeScope scope);
// The documents of those projects, in the same order, from the same listing.
Result<std::vector<Meta>> collect_metas_at(const fs::path& root, std::string_view id, TreeScope scope);

// Moves the project under `parent` (none: makes it a root). Serialised
// with every other move in the process, under the project's write lock.
// Setting the parent it has already writes nothing. Journals
// "project_set_parent" {parentId}. Gives the document as it now stands.
Result<Meta> set_parent(const fs::path& root, std::string_view id, std::optional<std::string> parent);

// The children of a project being deleted move up to its own parent (or
// become roots), each journalled "project_set_parent" {parentId, because:
// "parent deleted"}. Stops at the first failure; children moved stay moved.
Status reparent_children(const fs::path& root, const Meta& deleted);

// The branding a project is seen with: its own, with the palette and the
// typefaces of the nearest ancestor that sets them where it sets none.
struct ResolvedBranding {
  project::Branding branding;
  std::optional<std::string> from;        // the palette's project, else the typefaces'
  bool own = false;                       // from is the project itself
  std::optional<std::string> fonts_from;  // the typefaces' project
  // {branding, from, own, fontsFrom}, nulls written.
  json::Value to_json() const;
};
// A loader of another project's branding (none: it has none, or it cannot be loaded).
using BrandingOf = std::function<std::optional<project::Branding>(const Meta&)>;
// The walk over given ancestors (nearest first); each loaded at most once.
ResolvedBranding resolve_branding_over(const project::Project& p, std::span<const Meta> ancestors,
                                       const BrandingOf& branding_of);
// Over the projects root: the tree is read only when a half is missing and
// the project has a parent. Fails only when that listing fails (an
// ancestor that cannot be loaded lends nothing): a project is never shown
// as owning its branding because the tree could not be read.
Result<ResolvedBranding> resolve_branding(const fs::path& root, const project::Project& p);

}  // namespace rez::project_tree

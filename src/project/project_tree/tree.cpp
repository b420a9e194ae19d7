/*
 * Carries the graph's walks over to project documents and works out which branding a project is
 * seen with. Each query turns the documents into nodes in the same order, builds a graph for that
 * one call and uses the resulting indexes on the document list. Branding is resolved separately,
 * over ancestors handed in nearest first, with the palette and the typefaces each looked for on
 * their own through a loader callback.
 */
#include "project/project_tree/tree.hpp"

#include <map>
#include <mutex>

#include "base/json/record_fwd.hpp"

namespace rez::project_tree {

std::vector<Node> nodes_of(std::span<const Meta> metas) {
  std::vector<Node> out;
  out.reserve(metas.size());
  for (const Meta& m : metas) {
    Node n{m.id, std::nullopt, m.archived};
    if (m.parent_id) n.parent = *m.parent_id;
    out.push_back(n);
  }
  return out;
}

std::vector<Meta> ancestors(std::span<const Meta> metas, std::string_view id) {
  // Kept in a named local because the graph only refers to the nodes; a temporary vector would be
  // gone before the walk.
  const auto nodes = nodes_of(metas);
  const Graph g(nodes);
  std::vector<Meta> out;
  for (std::size_t i : g.ancestors(id)) out.push_back(metas[i]);
  return out;
}

std::vector<DescendantMeta> descendants(std::span<const Meta> metas, std::string_view id) {
  const auto nodes = nodes_of(metas);
  const Graph g(nodes);
  std::vector<DescendantMeta> out;
  for (const Descendant& d : g.descendants(id)) out.push_back({metas[d.index], d.depth});
  return out;
}

Status check_new_parent(std::span<const Meta> metas, std::string_view id, std::optional<std::string_view> parent) {
  const auto nodes = nodes_of(metas);
  // The Graph argument selects the overload that works on a graph, so this does not call itself.
  return check_new_parent(Graph(nodes), id, parent);
}

std::vector<std::string> collect(std::span<const Meta> metas, std::string_view id, TreeScope scope) {
  const auto nodes = nodes_of(metas);
  return collect(Graph(nodes), id, scope);
}

json::Value ResolvedBranding::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  json::Object o;
  o.push_back("branding", json::to_value(branding));
  o.push_back("from", text_or_null(from));
  o.push_back("own", own);
  o.push_back("fontsFrom", text_or_null(fonts_from));
  return json::Value(std::move(o));
}

ResolvedBranding resolve_branding_over(const project::Project& p, std::span<const Meta> ancestors,
                                       const BrandingOf& branding_of) {
  ResolvedBranding r;
  // Starts from the whole of the project's own branding. Only an empty palette or typeface list is
  // filled in below, so its other fields are never inherited.
  r.branding = p.branding.value_or(project::Branding{});
  std::optional<std::string> palette_from, fonts_from;
  if (!r.branding.palette.empty()) palette_from = p.meta.id;
  if (!r.branding.fonts.empty()) fonts_from = p.meta.id;
  // Each ancestor is loaded once, for both halves.
  std::map<std::string, std::optional<project::Branding>, std::less<>> loaded;
  // An empty answer is remembered as well, so an ancestor without branding is not loaded again.
  // The returned reference stays valid because a map does not move its entries on insertion.
  auto of = [&](const Meta& m) -> const std::optional<project::Branding>& {
    auto it = loaded.find(m.id);
    if (it == loaded.end()) it = loaded.emplace(m.id, branding_of(m)).first;
    return it->second;
  };
  for (const Meta& a : ancestors) {
    // Tested before the load, so no ancestor is read once both halves are found.
    if (palette_from && fonts_from) break;
    const auto& b = of(a);
    if (!b) continue;
    if (!palette_from && !b->palette.empty()) {
      r.branding.palette = b->palette;
      palette_from = a.id;
    }
    if (!fonts_from && !b->fonts.empty()) {
      r.branding.fonts = b->fonts;
      fonts_from = a.id;
    }
  }
  // The palette decides. With its own typefaces and a parent's palette, a project gets the parent
  // as from, own false, and itself as fonts_from.
  r.from = palette_from ? palette_from : fonts_from;
  r.own = r.from && *r.from == p.meta.id;
  r.fonts_from = fonts_from;
  return r;
}

}  // namespace rez::project_tree

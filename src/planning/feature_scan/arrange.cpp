/*
 * Sets the parents of page nodes in place and adds the section nodes they need. Pages are indexed
 * by route, those that name no parent page are sorted into one Group per layout, and path prefixes
 * are counted within each to find its route groups. Group::parent_of then picks the deepest
 * candidate for sections and pages alike, so both its lists must be complete before it is asked.
 * The new sections go into the vector last, since the route index holds positions.
 */
#include "planning/feature_scan/arrange.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "planning/feature_scan/paths.hpp"

namespace rez::features_scan {

namespace {

// One layout's pages whose parent is still open, and what they share.
struct Group {
  std::vector<std::string> routes;  // ascending
  std::vector<std::string> groups;  // ascending
  std::string label;
  std::optional<std::string> fallback;  // the layout; none for the application

  // The deepest ancestor wins, by its number of path pieces: for /a/b/c a page /a/b (2) beats a
  // page /a (1). On a tie the first seen stays, pages before groups.
  std::optional<std::string> parent_of(std::string_view path) const {
    std::optional<std::string> best;
    std::size_t depth = 0;
    // The id is made only for a candidate that wins.
    auto consider = [&](const std::string& candidate, std::string_view prefix, std::string_view base) {
      if (!is_route_ancestor(path, candidate)) return;
      const std::size_t d = pieces_of(candidate, '/').size();
      if (!best || d > depth) {
        best = std::string(prefix) + std::string(base) + candidate;
        depth = d;
      }
    };
    for (const auto& r : routes) consider(r, "route:", "");
    for (const auto& g : groups) consider(g, "route-group:", label);
    return best ? best : fallback;
  }
};

}  // namespace

void arrange_routes(std::vector<Node>& nodes, const std::map<std::string, std::string>& layout_paths) {
  std::map<std::string, std::size_t> pages;  // route -> the first page node of it
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].kind == "page" && nodes[i].route && nodes[i].key.starts_with("route:")) {
      // emplace keeps the first node of a route; a later duplicate keeps the parent it came with.
      pages.emplace(*nodes[i].route, i);
      // A not-found page is called so, whatever its path says.
      if (route_role(*nodes[i].route) == "not-found") nodes[i].title = "Not found";
    }
  // Pages that name their parent page keep it; the rest join their
  // layout's group (none: the application's).
  std::map<std::optional<std::string>, Group> by_layout;
  for (const auto& [route, at] : pages) {
    const std::optional<std::string> hint = nodes[at].parent;
    const bool names_layout = hint && layout_paths.contains(*hint);
    // The 6 skips "route:". A page that names itself is treated as naming no page.
    const bool names_page = hint && hint->size() >= 6 && hint->starts_with("route:") &&
                            pages.contains(hint->substr(6)) && *hint != nodes[at].key;
    if (names_page) continue;
    by_layout[names_layout ? hint : std::nullopt].routes.push_back(route);
  }
  std::vector<Node> sections;
  for (auto& [layout, g] : by_layout) {
    const std::string prefix = layout ? layout_paths.at(*layout) : std::string("/");
    const auto head = pieces_of(prefix, '/');
    std::map<std::string, std::size_t> counts;
    for (const auto& r : g.routes) {
      const auto segs = pieces_of(r, '/');
      if (segs.size() < head.size() || !std::equal(head.begin(), head.end(), segs.begin())) continue;
      std::string c;
      for (std::size_t k = 0; k + 1 < segs.size(); ++k) {
        c += "/" + std::string(segs[k]);
        // Paths at or above the layout's own are no candidates, nor are pages. With a layout at
        // /shop, the routes /shop/a/x and /shop/a/y both count /shop/a, which reaches 2 and
        // becomes a group.
        if (k + 1 <= head.size() || pages.contains(c)) continue;
        ++counts[c];
      }
    }
    for (const auto& [path, n] : counts)
      if (n >= 2) g.groups.push_back(path);
    if (layout && layout->size() >= 13 && layout->starts_with("route-layout:")) {
      std::string_view rest = std::string_view(*layout).substr(13);
      while (rest.starts_with('/')) rest.remove_prefix(1);
      // The label goes into the group's key, so that one URL path under two layouts gives two
      // keys.
      g.label = "/" + std::string(rest);
    }
    g.fallback = layout;
    for (const auto& path : g.groups) {
      Node n;
      n.key = "route-group:" + g.label + path;
      n.title = route_title(path);
      n.kind = "section";
      n.parent = g.parent_of(path);
      n.meta = json::Object{{"virtual", true}, {"path", path}};
      sections.push_back(std::move(n));
    }
    for (const auto& r : g.routes) nodes[pages.at(r)].parent = g.parent_of(r);
  }
  if (sections.empty()) return;
  const auto first_page = std::find_if(nodes.begin(), nodes.end(), [](const Node& n) { return n.kind == "page"; });
  nodes.insert(first_page, std::make_move_iterator(sections.begin()), std::make_move_iterator(sections.end()));
}

}  // namespace rez::features_scan

// One level of the code map tree: the level's object, its breadcrumb, a
// page of child items with their figures and the edges gathered between
// the items on the page.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/text/text.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/app_graph/map.hpp"
#include "zid/app_graph/rows.hpp"

namespace rez::app_graph {

using map::MapItem;
using map::MapLevel;
using map::MapNode;
using store::store_db::Stmt;

namespace {

// Upper bound on the edges in one answer. Since they are sorted by count before the cut, the pairs
// with the fewest edges are the ones dropped.
constexpr std::size_t kMostEdges = 2000;

// The layer rows of one generation: ids keeps their stored order for the root level, table serves
// lookups by id.
struct MapLayers {
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::pair<std::string, std::string>> table;  // id -> name, description
  // A layer id that nodes use but that has no row is shown as the id itself, so the name is not
  // left blank for want of a row.
  std::string display(const std::optional<std::string>& id) const {
    if (!id) return "(no layer)";
    auto it = table.find(*id);
    return it == table.end() ? *id : it->second.first;
  }
};

json::Value tree_opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Object tree_root_object() {
  json::Object o;
  o.push_back("id", json::Value("root"));
  o.push_back("kind", json::Value("root"));
  o.push_back("name", json::Value("Application"));
  return o;
}

// The id is "L:" plus the layer id, and a bare "L:" for the nodes in no layer. It has to match the
// ids that tree_level_items gives to the same layer.
json::Value tree_layer_crumb(const MapLayers& layers, const std::optional<std::string>& layer) {
  json::Object o;
  o.push_back("id", json::Value("L:" + layer.value_or("")));
  o.push_back("kind", json::Value("layer"));
  o.push_back("name", json::Value(layers.display(layer)));
  return json::Value(std::move(o));
}

// A plain scan that returns a pointer into nodes, or null. The pointer holds as long as the vector
// is not resized.
const MapNode* tree_find(const std::vector<MapNode>& nodes, std::string_view id) {
  for (const MapNode& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

ApiError tree_unknown(std::string_view id) {
  return ApiError::make(404, "unknown_node", "no node '" + std::string(id) + "' in this generation");
}

// Wraps a single node as a leaf item. with_place is false for nodes without a file, which then
// carry neither path nor lines.
MapItem tree_node_item(const MapNode& n, bool with_place) {
  MapItem it;
  it.kind = "node";
  it.id = n.id;
  it.node_id = n.id;
  it.name = n.name;
  if (with_place) {
    it.path = n.file_path;
    it.lines = n.lines;
  }
  it.layer = n.layer;
  it.node_type = n.type;
  it.complexity = n.complexity;
  it.source_project = n.source_project;
  it.source = n.source;
  // The node is its own only member; this is how map_view later finds the item for an edge that
  // ends at this node.
  it.members.push_back(n.id);
  it.nodes = 1;
  return it;
}

// The items of a level and the level's own object.
Answer<std::pair<std::vector<MapItem>, json::Object>> tree_level_items(const MapLevel& level,
                                                                       const std::vector<MapNode>& nodes,
                                                                       const MapLayers& layers) {
  std::vector<MapItem> items;
  json::Object self;
  // An empty layer matches exactly the nodes that have no layer, so the layer-less group needs no
  // special case.
  auto of_layer = [&](const std::optional<std::string>& layer) {
    std::vector<const MapNode*> out;
    for (const MapNode& n : nodes)
      if (n.layer == layer) out.push_back(&n);
    return out;
  };
  switch (level.kind) {
    case MapLevel::Kind::Root: {
      // Layers with a row come first in their stored order. Layers that only nodes mention,
      // including the empty one, follow in the order they are met, so each node has a place.
      std::vector<std::optional<std::string>> order(layers.ids.begin(), layers.ids.end());
      for (const MapNode& n : nodes)
        if (std::find(order.begin(), order.end(), n.layer) == order.end()) order.push_back(n.layer);
      // Sets of paths, because two file-like nodes for one path should count as one file.
      std::vector<std::set<std::string>> files(order.size());
      for (const auto& l : order) {
        MapItem it;
        it.kind = "layer";
        it.id = "L:" + l.value_or("");
        it.name = layers.display(l);
        it.layer = l;
        if (!l) it.description = "Nodes the scan put in no layer";
        else if (auto t = layers.table.find(*l); t != layers.table.end() && !t->second.second.empty())
          it.description = t->second.second;
        items.push_back(std::move(it));
      }
      for (const MapNode& n : nodes) {
        // The position in order is also the position in items, as the loop above added one item
        // per entry. The search cannot miss, since each node's layer was put into order
        // beforehand.
        const std::size_t at = static_cast<std::size_t>(std::find(order.begin(), order.end(), n.layer) - order.begin());
        MapItem& it = items[at];
        it.members.push_back(n.id);
        ++it.nodes;
        it.has_children = true;
        // A node without a path adds to the node total but to neither files nor functions. With a
        // path, whatever is not file-like counts as a function, whatever its type is called.
        if (!n.file_path) continue;
        if (map::is_file_like(n.type)) files[at].insert(*n.file_path);
        else ++it.functions;
      }
      for (std::size_t i = 0; i < items.size(); ++i) items[i].files = files[i].size();
      self = tree_root_object();
      break;
    }
    case MapLevel::Kind::Layer: {
      const auto members = of_layer(level.layer);
      std::vector<std::string> paths;
      for (const MapNode* n : members)
        if (n->file_path) paths.push_back(*n->file_path);
      paths = map::sorted_paths(std::move(paths));
      items = map::dir_items(level.layer, map::top_dir(paths), true, paths, members);
      self.push_back("id", json::Value("L:" + level.layer.value_or("")));
      self.push_back("kind", json::Value("layer"));
      self.push_back("name", json::Value(layers.display(level.layer)));
      self.push_back("layer", tree_opt(level.layer));
      break;
    }
    case MapLevel::Kind::Dir: {
      // This folder is not a real path: it gathers the layer's nodes that have no file, and they
      // are listed directly.
      if (level.dir == map::kNotInAFile) {
        for (const MapNode* n : of_layer(level.layer))
          if (!n->file_path) items.push_back(tree_node_item(*n, false));
      } else {
        const auto d = map::segments(level.dir);
        std::vector<const MapNode*> under;
        std::vector<std::string> paths;
        for (const MapNode* n : of_layer(level.layer)) {
          if (!n->file_path) continue;
          const auto s = map::segments(*n->file_path);
          // Compares whole segments, so "src/app" takes in "src/app/x.ts" but not
          // "src/apple/x.ts". The size test must come first, because std::equal reads as many
          // segments of s as d has.
          if (s.size() > d.size() && std::equal(d.begin(), d.end(), s.begin())) {
            under.push_back(n);
            paths.push_back(*n->file_path);
          }
        }
        paths = map::sorted_paths(std::move(paths));
        items = map::dir_items(level.layer, level.dir, false, paths, under);
      }
      const std::size_t slash = level.dir.rfind('/');
      // The layer is part of the id because the same folder can exist in several layers:
      // "D:core|src/app" and "D:ui|src/app" are different levels. The name shown is the last
      // segment, here "app".
      self.push_back("id", json::Value("D:" + level.layer.value_or("") + "|" + level.dir));
      self.push_back("kind", json::Value("dir"));
      self.push_back("name", json::Value(slash == std::string::npos ? level.dir : level.dir.substr(slash + 1)));
      self.push_back("path", json::Value(level.dir));
      self.push_back("layer", tree_opt(level.layer));
      break;
    }
    case MapLevel::Kind::File: {
      const MapNode* f = tree_find(nodes, level.node);
      if (!f) return fail_with(ApiError::make(404, "unknown_node", "no node '" + level.node + "'"));
      // The children are the other nodes of the same path that are not file-like. Without this
      // test, a file node with no path would collect all the other nodes that have none.
      if (f->file_path)
        for (const MapNode& n : nodes)
          if (n.file_path == f->file_path && n.id != f->id && !map::is_file_like(n.type))
            items.push_back(tree_node_item(n, true));
      self.push_back("id", json::Value(f->id));
      self.push_back("kind", json::Value("file"));
      self.push_back("name", json::Value(f->name));
      self.push_back("nodeId", json::Value(f->id));
      self.push_back("nodeType", json::Value(f->type));
      if (f->file_path) self.push_back("path", json::Value(*f->file_path));
      self.push_back("layer", tree_opt(f->layer));
      break;
    }
  }
  return std::pair{std::move(items), std::move(self)};
}

// Builds the trail from the root down to and including the level itself, with ids in the same form
// as those of the items, so a crumb can be opened like an item.
json::Array tree_breadcrumb(const MapLevel& level, const std::vector<MapNode>& nodes, const MapLayers& layers) {
  json::Array out;
  out.push_back(json::Value(tree_root_object()));
  switch (level.kind) {
    case MapLevel::Kind::Root:
      break;
    case MapLevel::Kind::Layer:
      out.push_back(tree_layer_crumb(layers, level.layer));
      break;
    case MapLevel::Kind::Dir:
      out.push_back(tree_layer_crumb(layers, level.layer));
      if (level.dir == map::kNotInAFile) {
        json::Object o;
        o.push_back("id", json::Value("D:" + level.layer.value_or("") + "|" + std::string(map::kNotInAFile)));
        o.push_back("kind", json::Value("dir"));
        o.push_back("name", json::Value(map::kNotInAFile));
        o.push_back("path", json::Value(map::kNotInAFile));
        out.push_back(json::Value(std::move(o)));
      } else {
        for (auto& c : map::dir_crumbs(nodes, level.layer, level.dir)) out.push_back(std::move(c));
      }
      break;
    case MapLevel::Kind::File: {
      const MapNode* f = tree_find(nodes, level.node);
      // Leaves just the root crumb. In map_view this case does not come up, because
      // tree_level_items has already refused an unknown node.
      if (!f) break;
      out.push_back(tree_layer_crumb(layers, f->layer));
      if (f->file_path) {
        const std::size_t slash = f->file_path->rfind('/');
        // The folder part of the path: "src/a.ts" gives "src", and a file at the top gives an
        // empty text.
        const std::string dir = slash == std::string::npos ? std::string() : f->file_path->substr(0, slash);
        for (auto& c : map::dir_crumbs(nodes, f->layer, dir)) out.push_back(std::move(c));
      }
      json::Object o;
      o.push_back("id", json::Value(f->id));
      o.push_back("kind", json::Value("file"));
      o.push_back("name", json::Value(f->name));
      o.push_back("nodeId", json::Value(f->id));
      out.push_back(json::Value(std::move(o)));
      break;
    }
  }
  return out;
}

// Optional members that are not set are left out instead of being written as null. The in and out
// figures come from the caller, as an item does not know its edges.
json::Value tree_item_json(const MapItem& it, std::uint64_t in, std::uint64_t out) {
  json::Object o;
  o.push_back("id", json::Value(it.id));
  o.push_back("kind", json::Value(it.kind));
  o.push_back("name", json::Value(it.name));
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o.push_back(key, json::Value(*v));
  };
  opt("path", it.path);
  opt("layer", it.layer);
  opt("nodeId", it.node_id);
  opt("nodeType", it.node_type);
  if (it.lines)
    o.push_back("lines", json::Value(json::Array{json::Value(static_cast<long long>(it.lines->first)),
                                                 json::Value(static_cast<long long>(it.lines->second))}));
  opt("complexity", it.complexity);
  opt("sourceProject", it.source_project);
  opt("source", it.source);
  opt("description", it.description);
  json::Object counts;
  counts.push_back("nodes", json::Value(static_cast<unsigned long long>(it.nodes)));
  counts.push_back("files", json::Value(static_cast<unsigned long long>(it.files)));
  counts.push_back("functions", json::Value(static_cast<unsigned long long>(it.functions)));
  o.push_back("counts", json::Value(std::move(counts)));
  json::Object ext;
  ext.push_back("in", json::Value(static_cast<unsigned long long>(in)));
  ext.push_back("out", json::Value(static_cast<unsigned long long>(out)));
  o.push_back("ext", json::Value(std::move(ext)));
  o.push_back("hasChildren", json::Value(it.has_children));
  return json::Value(std::move(o));
}

}  // namespace

// Loads the generation's live nodes and layers, settles which level is asked for, builds its
// items, and counts the edges over all of them. Sorting and paging come after that, so the figures
// of an item do not change with the page size.
Answer<json::Value> map_view(Conn& c, const MapQuery& q) {
  auto chosen = resolve_generation(c, q.generation);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  if (!*chosen) {
    out.push_back("generation", json::Value());
    out.push_back("parent", json::Value(tree_root_object()));
    out.push_back("breadcrumb", json::Value(json::Array()));
    out.push_back("items", json::Value(json::Array()));
    out.push_back("edges", json::Value(json::Array()));
    out.push_back("totalItems", json::Value(0));
    out.push_back("truncated", json::Value(false));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  // No limit means 200. A limit of 0 becomes 1 and one of 800 becomes 500, so a page has room for
  // at least one item, which the reveal step below relies on.
  const std::size_t page_size = !q.limit ? 200 : *q.limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*q.limit, 500));

  std::vector<MapNode> nodes;
  // The order by id matters beyond looks: it decides which node is first or last when a file's
  // layer is chosen below.
  auto nr = generation_rows(c,
                      "SELECT id, type, name, file_path, line_start, line_end, complexity, layer, source_project, source "
                      "FROM app_node WHERE generation = ?1 AND retired = 0 ORDER BY id",
                      g, [&](Stmt& s) {
                        MapNode n;
                        n.id = s.text(0);
                        n.type = s.text(1);
                        n.name = s.text(2);
                        n.file_path = s.opt_text(3);
                        // Half a range is dropped: both ends must be stored.
                        if (!s.is_null(4) && !s.is_null(5)) n.lines = std::pair{s.int64(4), s.int64(5)};
                        n.complexity = s.opt_text(6);
                        n.layer = s.opt_text(7);
                        n.source_project = s.opt_text(8);
                        n.source = s.text(9);
                        nodes.push_back(std::move(n));
                      });
  if (!nr) return fail_with(std::move(nr.error()));
  MapLayers layers;
  auto lr = generation_rows(c, "SELECT id, name, description FROM app_layer WHERE generation = ?1 ORDER BY ord, id", g,
                      [&](Stmt& s) {
                        layers.ids.push_back(s.text(0));
                        layers.table.emplace(s.text(0), std::pair{s.text(1), s.text(2)});
                      });
  if (!lr) return fail_with(std::move(lr.error()));

  // A node in no layer takes the layer of its file: the last file-like
  // node of that path, else its first other node.
  {
    std::unordered_map<std::string, std::pair<std::string, bool>> by_path;  // layer, set by a file-like node
    // First pass, over stored layers alone. If a function of src/a.ts is in ui and its file node
    // in core, core wins whichever is read first, because a file-like node overwrites and another
    // one does not.
    for (const MapNode& n : nodes) {
      if (!n.file_path || !n.layer) continue;
      const bool file_like = map::is_file_like(n.type);
      auto it = by_path.find(*n.file_path);
      if (it == by_path.end()) by_path.emplace(*n.file_path, std::pair{*n.layer, file_like});
      else if (file_like) it->second = {*n.layer, true};
    }
    // Filling in waits until the table is complete, so an inherited layer cannot be passed on as
    // if it were stored. Levels, counts and crumbs below all see the filled-in layer.
    for (MapNode& n : nodes)
      if (!n.layer && n.file_path)
        if (auto it = by_path.find(*n.file_path); it != by_path.end()) n.layer = it->second.first;
  }

  // A node that is asked for wins over a path. Trimming only decides whether the text is blank;
  // the lookup uses it untrimmed.
  const bool revealing = q.node && !text::trim(*q.node).empty();
  MapLevel level;
  if (revealing) {
    const MapNode* n = tree_find(nodes, *q.node);
    if (!n) return fail_with(tree_unknown(*q.node));
    level = map::level_of_node(*n, nodes);
  } else if (q.path) {
    level = map::parse_path(*q.path);
  }
  // A path can name a node that is not a file. If a file-like node shares its path and layer, the
  // level is worked out again from the node, as when revealing it. The loop just asks whether such
  // a file exists, hence the break.
  if (level.kind == MapLevel::Kind::File) {
    const MapNode* n = tree_find(nodes, level.node);
    if (!n) return fail_with(tree_unknown(level.node));
    if (!map::is_file_like(n->type))
      for (const MapNode& f : nodes)
        if (f.file_path == n->file_path && map::is_file_like(f.type) && f.layer == n->layer) {
          level = map::level_of_node(*n, nodes);
          break;
        }
  }
  auto built = tree_level_items(level, nodes, layers);
  if (!built) return fail_with(std::move(built.error()));
  // These are references into built, not copies, so built has to stay alive and unmoved to the
  // end.
  auto& [items, self] = *built;

  // Edge figures over every item of the level.
  std::unordered_map<std::string, std::size_t> item_of;
  for (std::size_t i = 0; i < items.size(); ++i)
    for (const auto& m : items[i].members) item_of.emplace(m, i);
  std::vector<std::uint64_t> ext_in(items.size()), ext_out(items.size());
  std::map<std::pair<std::size_t, std::size_t>, std::pair<std::uint64_t, std::set<std::string>>> gathered;
  // An edge within one item is ignored and one between two items is gathered per directed pair.
  // One with a single end on this level adds to that item's in or out, and one with no end here is
  // dropped. "contains" edges are left out because the tree already shows them.
  auto er = generation_rows(c, "SELECT src, dst, type FROM app_edge WHERE generation = ?1 AND type != 'contains'", g,
                      [&](Stmt& s) {
                        auto si = item_of.find(s.text(0));
                        auto di = item_of.find(s.text(1));
                        const bool has_s = si != item_of.end(), has_d = di != item_of.end();
                        if (has_s && has_d) {
                          if (si->second == di->second) return;
                          auto& e = gathered[{si->second, di->second}];
                          ++e.first;
                          e.second.insert(s.text(2));
                        } else if (has_s) {
                          ++ext_out[si->second];
                        } else if (has_d) {
                          ++ext_in[di->second];
                        }
                      });
  if (!er) return fail_with(std::move(er.error()));

  // Sorts indexes and leaves items in place, since item_of, the ext figures and the gathered pairs
  // all refer to items by index.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const MapItem &x = items[a], &y = items[b];
    // Two layers keep the order they were built in. Otherwise folders and layers come before
    // single nodes, then larger before smaller, then by name.
    if (x.kind == "layer" && y.kind == "layer") return a < b;
    const bool xc = x.kind == "dir" || x.kind == "layer", yc = y.kind == "dir" || y.kind == "layer";
    if (xc != yc) return xc;
    if (x.nodes != y.nodes) return x.nodes > y.nodes;
    return x.name < y.name;
  });
  std::vector<std::size_t> page(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), page_size)));
  // Makes sure the revealed node is on the page. On a full page it takes the last place: with 200
  // places, an item ranked 350th replaces the 200th.
  if (revealing) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].id != *q.node && items[i].node_id != *q.node) continue;
      if (std::find(page.begin(), page.end(), i) == page.end()) {
        if (page.size() >= page_size) page.pop_back();
        page.push_back(i);
      }
      break;
    }
  }
  json::Array item_json;
  // Collected after the reveal step, so that edges of an item swapped in are shown and those of
  // the one pushed out are not.
  std::set<std::size_t> on_page(page.begin(), page.end());
  for (std::size_t i : page) item_json.push_back(tree_item_json(items[i], ext_in[i], ext_out[i]));
  // Pointers to the map's entries, which spares copying the type sets; gathered must not lose
  // entries from here on.
  std::vector<const std::pair<const std::pair<std::size_t, std::size_t>, std::pair<std::uint64_t, std::set<std::string>>>*>
      shown;
  for (const auto& e : gathered)
    if (on_page.contains(e.first.first) && on_page.contains(e.first.second)) shown.push_back(&e);
  // Most edges first, then by the two ids, so the cut at kMostEdges falls at the same place each
  // time.
  std::stable_sort(shown.begin(), shown.end(), [&](const auto* a, const auto* b) {
    if (a->second.first != b->second.first) return a->second.first > b->second.first;
    const std::string &as = items[a->first.first].id, &bs = items[b->first.first].id;
    if (as != bs) return as < bs;
    return items[a->first.second].id < items[b->first.second].id;
  });
  json::Array edges;
  for (std::size_t i = 0; i < shown.size() && i < kMostEdges; ++i) {
    json::Array types;
    // The set hands out the types sorted and without repeats.
    for (const auto& t : shown[i]->second.second) types.push_back(json::Value(t));
    json::Object e;
    e.push_back("from", json::Value(items[shown[i]->first.first].id));
    e.push_back("to", json::Value(items[shown[i]->first.second].id));
    e.push_back("count", json::Value(static_cast<unsigned long long>(shown[i]->second.first)));
    e.push_back("types", json::Value(std::move(types)));
    edges.push_back(json::Value(std::move(e)));
  }
  // True if items were left off the page or edges between items on the page were cut. Edges to
  // items off the page do not set it by themselves.
  const bool truncated = items.size() > page_size || shown.size() > kMostEdges;
  out.push_back("generation", json::Value(static_cast<long long>(g)));
  out.push_back("parent", json::Value(std::move(self)));
  out.push_back("breadcrumb", json::Value(tree_breadcrumb(level, nodes, layers)));
  out.push_back("items", json::Value(std::move(item_json)));
  out.push_back("edges", json::Value(std::move(edges)));
  out.push_back("totalItems", json::Value(static_cast<unsigned long long>(items.size())));
  out.push_back("truncated", json::Value(truncated));
  // Present only when a node was asked for, and echoes the id as it was given.
  if (revealing) out.push_back("revealed", json::Value(*q.node));
  return json::Value(std::move(out));
}

}  // namespace rez::app_graph

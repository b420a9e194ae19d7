// The directory side of the code map: path segments, compacted directory
// entries, directory and file items, the level that shows a node and the
// directory crumbs. Pure computation over lists in memory.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/text/text.hpp"
#include "zid/app_graph/map.hpp"

namespace rez::app_graph::map {

namespace {

// Derives a browsable directory tree from a layer's file paths, one level at a time, with nothing
// stored between calls. Paths are cut into segments; dir_entries groups them by their next segment
// and compacts single-child chains, and dir_items hangs nodes on those entries and counts them.
// level_of_node and dir_crumbs start at top_dir and descend by asking dir_entries again, for at
// most this many steps. The path lists are expected as sorted_paths leaves them, and segments are
// views, so the strings they were cut from must outlive them.
constexpr int kMostSteps = 64;

using Segs = std::vector<std::string_view>;

// Compares whole segments, so "src/app" leads "src/app/x.rs" but not "src/apple/x.rs". The size
// test must come first, since std::equal would otherwise read past the end of a shorter path. An
// empty head leads everything.
bool dirs_leading(const Segs& head, const Segs& of) {
  return head.size() <= of.size() && std::equal(head.begin(), head.end(), of.begin());
}

std::string dirs_join(const Segs& s, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (i > from) out += '/';
    out += s[i];
  }
  return out;
}

// Builds the text that parse_path reads back as a Dir level. No layer leaves the part before the
// bar empty, as in "D:|src".
std::string dirs_id(const std::optional<std::string>& layer, std::string_view dir) {
  return "D:" + layer.value_or("") + "|" + std::string(dir);
}

// Grows the directory while every path below it goes through one and the
// same child and none is a file directly in it. A path with no piece left
// at this depth ends the walk as a file would.
std::string dirs_compact(Segs dir, const std::vector<Segs>& below) {
  // Expects the paths in `below` to start with `dir`. For src/app/x.rs and src/app/y.rs from the
  // top, the rounds take "src", then "app", then stop because piece 2 is the last one, giving
  // "src/app". A round that goes on makes dir one longer, so the shortest path bounds the loop.
  for (;;) {
    const std::size_t i = dir.size();
    std::optional<std::string_view> candidate;
    bool stop = false;
    for (const Segs& p : below) {
      if (p.size() <= i + 1) {
        stop = true;
        break;
      }
      if (!candidate) candidate = p[i];
      else if (p[i] != *candidate) {
        stop = true;
        break;
      }
    }
    // The candidate is still unset when `below` is empty; the directory then comes back as it was
    // given.
    if (stop || !candidate) return dirs_join(dir);
    dir.push_back(*candidate);
  }
}

std::vector<std::string> dirs_layer_paths(const std::vector<MapNode>& all, const std::optional<std::string>& layer) {
  std::vector<std::string> paths;
  // Comparing the optionals directly makes "no layer" match only nodes without a layer, so the
  // layer-less group has its own tree.
  for (const MapNode& n : all)
    if (n.layer == layer && n.file_path) paths.push_back(*n.file_path);
  return sorted_paths(std::move(paths));
}

}  // namespace

bool is_file_like(std::string_view type) {
  static constexpr std::string_view kinds[] = {"file", "config", "document", "pipeline", "schema", "resource", "module"};
  return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

MapLevel parse_path(std::string_view path) {
  path = text::trim(path);
  MapLevel l;
  if (path.empty() || path == "root") return l;
  if (path.starts_with("L:")) {
    l.kind = MapLevel::Kind::Layer;
    if (path.size() > 2) l.layer = std::string(path.substr(2));
    return l;
  }
  if (path.starts_with("D:")) {
    // The first bar ends the layer, so the directory text may itself contain bars. Without a bar
    // the text falls through and is taken as a node id.
    if (const std::size_t bar = path.find('|'); bar != std::string_view::npos) {
      l.kind = MapLevel::Kind::Dir;
      if (bar > 2) l.layer = std::string(path.substr(2, bar - 2));
      std::string_view dir = path.substr(bar + 1);
      while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
      while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
      l.dir = std::string(dir);
      return l;
    }
  }
  l.kind = MapLevel::Kind::File;
  l.node = std::string(path);
  return l;
}

// Returns views into the text of `path`. "/src//./a/" gives "src" and "a", while ".." is kept as
// an ordinary piece. After a trailing slash `at` equals the size, which substr accepts and answers
// with an empty piece.
std::vector<std::string_view> segments(std::string_view path) {
  Segs out;
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    std::string_view p = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!p.empty() && p != ".") out.push_back(p);
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

std::vector<std::string> sorted_paths(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::string top_dir(const std::vector<std::string>& sorted) {
  std::vector<Segs> all;
  all.reserve(sorted.size());
  for (const auto& p : sorted) all.push_back(segments(p));
  return dirs_compact({}, all);
}

std::vector<MapEntry> dir_entries(const std::vector<std::string>& sorted, std::string_view dir) {
  const Segs d = segments(dir);
  const std::size_t k = d.size();
  // The ordered map yields the sub-directories by name. Its keys are views into `sorted`, not into
  // the segment vectors that are moved into it.
  std::map<std::string_view, std::vector<Segs>> children;
  std::vector<MapEntry> files;
  for (const auto& p : sorted) {
    Segs s = segments(p);
    if (s.size() <= k || !dirs_leading(d, s)) continue;
    // With dir "lib", k is 1: lib/e.rs has two pieces and is a file here, while lib/a/b/c.rs is
    // grouped under "a". A file keeps its original text, not the rejoined segments, and dir_items
    // relies on that to look it up.
    if (s.size() == k + 1) files.push_back({false, p});
    else {
      const std::string_view child = s[k];
      children[child].push_back(std::move(s));
    }
  }
  std::vector<MapEntry> out;
  for (const auto& [name, list] : children) {
    Segs start = d;
    start.push_back(name);
    out.push_back({true, dirs_compact(std::move(start), list)});
  }
  out.insert(out.end(), files.begin(), files.end());
  return out;
}

std::vector<MapItem> dir_items(const std::optional<std::string>& layer, std::string_view dir, bool with_unfiled,
                               const std::vector<std::string>& sorted, const std::vector<const MapNode*>& nodes) {
  const Segs d = segments(dir);
  const std::size_t k = d.size();
  const auto entries = dir_entries(sorted, dir);
  std::vector<MapItem> items;
  std::vector<Segs> item_segs;
  // entries, items, item_segs, file_nodes and dir_paths share one index, so no item may be removed
  // or reordered until the counting is done.
  std::vector<std::vector<const MapNode*>> file_nodes(entries.size());
  std::vector<std::set<std::string>> dir_paths(entries.size());
  for (const MapEntry& e : entries) {
    MapItem it;
    it.path = e.path;
    it.layer = layer;
    if (e.dir) {
      it.kind = "dir";
      it.id = dirs_id(layer, e.path);
      // The name starts after the shown directory's k pieces, so a compacted lib/a/b inside "lib"
      // is named "a/b".
      it.name = dirs_join(segments(e.path), k);
      it.has_children = true;
    } else {
      it.kind = "file";
    }
    item_segs.push_back(segments(e.path));  // views into `entries`, which stay put
    items.push_back(std::move(it));
  }
  std::unordered_map<std::string_view, std::size_t> dir_of_child, file_of_path;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == "dir") dir_of_child.emplace(item_segs[i][k], i);
    else file_of_path.emplace(entries[i].path, i);
  }
  std::vector<const MapNode*> unfiled;
  for (const MapNode* n : nodes) {
    if (!n->file_path) {
      unfiled.push_back(n);
      continue;
    }
    const Segs s = segments(*n->file_path);
    if (s.size() <= k || !dirs_leading(d, s)) continue;
    // A deeper path goes to the sub-directory named by its next piece, a
    // path one piece down to the file of exactly its text.
    std::size_t at = items.size();
    if (s.size() > k + 1) {
      // The next piece alone is not enough for a compacted entry: with entry lib/a/b, a node at
      // lib/a/z.rs matches "a" but lies outside it. Such a node can occur when its path is not in
      // `sorted`, and it is left out.
      if (auto it = dir_of_child.find(s[k]); it != dir_of_child.end() && dirs_leading(item_segs[it->second], s))
        at = it->second;
    } else if (auto it = file_of_path.find(*n->file_path); it != file_of_path.end()) {
      at = it->second;
    }
    if (at == items.size()) continue;
    MapItem& it = items[at];
    it.members.push_back(n->id);
    ++it.nodes;
    if (it.kind == "file") {
      file_nodes[at].push_back(n);
    } else {
      // A set, because several nodes may share a path and `files` counts distinct paths.
      dir_paths[at].insert(*n->file_path);
      if (!is_file_like(n->type)) ++it.functions;
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    MapItem& it = items[i];
    if (it.kind == "dir") {
      it.files = dir_paths[i].size();
      continue;
    }
    const auto& list = file_nodes[i];
    if (list.empty()) continue;
    // The first file-like node stands for the file; without one, the first node does, whatever its
    // type.
    const MapNode* rep = list.front();
    for (const MapNode* n : list)
      if (is_file_like(n->type)) {
        rep = n;
        break;
      }
    it.id = rep->id;
    it.node_id = rep->id;
    it.node_type = rep->type;
    it.name = rep->name;
    it.lines = rep->lines;
    it.complexity = rep->complexity;
    it.source_project = rep->source_project;
    it.source = rep->source;
    it.files = 1;
    // The representative is skipped by id because it may itself be a symbol. A file node with two
    // functions gives nodes 3 and functions 2; a second file-like node would raise only `nodes`.
    for (const MapNode* n : list)
      if (n->id != rep->id && !is_file_like(n->type)) ++it.functions;
    it.has_children = it.functions > 0;
  }
  // A listed file that received no node has no id to open, so it goes. This breaks the shared
  // index and must stay after the loops that use it.
  std::erase_if(items, [](const MapItem& it) { return it.kind != "dir" && !it.node_id; });
  if (with_unfiled && !unfiled.empty()) {
    MapItem it;
    it.kind = "dir";
    it.id = dirs_id(layer, kNotInAFile);
    it.name = std::string(kNotInAFile);
    it.path = std::string(kNotInAFile);
    it.layer = layer;
    for (const MapNode* n : unfiled) it.members.push_back(n->id);
    it.nodes = unfiled.size();
    it.has_children = true;
    items.push_back(std::move(it));
  }
  return items;
}

MapLevel level_of_node(const MapNode& node, const std::vector<MapNode>& all) {
  MapLevel dir_level;
  dir_level.kind = MapLevel::Kind::Dir;
  dir_level.layer = node.layer;
  if (!node.file_path) {
    dir_level.dir = std::string(kNotInAFile);
    return dir_level;
  }
  // A symbol opens the file-like node with the same path and layer. If there is none, it is placed
  // by directory like a file.
  if (!is_file_like(node.type))
    for (const MapNode& n : all)
      if (n.file_path == node.file_path && is_file_like(n.type) && n.layer == node.layer) {
        MapLevel f;
        f.kind = MapLevel::Kind::File;
        f.node = n.id;
        return f;
      }
  const auto paths = dirs_layer_paths(all, node.layer);
  const Segs ns = segments(*node.file_path);
  std::string cur = top_dir(paths);
  for (int step = 0; segments(cur).size() < ns.size() && step < kMostSteps; ++step) {
    std::optional<std::string> next;
    for (const MapEntry& e : dir_entries(paths, cur)) {
      if (!e.dir) continue;
      const Segs es = segments(e.path);
      // Strictly shorter, so the last piece of the node's path, its file name, is not taken for a
      // directory. Siblings differ in their next piece, so at most one can match.
      if (es.size() < ns.size() && dirs_leading(es, ns)) {
        // Copied, because the list of entries is a temporary that ends with the loop.
        next = e.path;
        break;
      }
    }
    if (!next) break;
    cur = std::move(*next);
  }
  dir_level.dir = cur;
  return dir_level;
}

json::Array dir_crumbs(const std::vector<MapNode>& all, const std::optional<std::string>& layer, std::string_view target) {
  const auto paths = dirs_layer_paths(all, layer);
  const Segs ts = segments(target);
  std::string cur = top_dir(paths);
  json::Array out;
  // The walk starts below the top directory, which therefore gets no crumb itself. A compacted
  // chain counts as one step and one crumb.
  for (int step = 0; step < kMostSteps && segments(cur).size() < ts.size(); ++step) {
    std::optional<std::string> next;
    for (const MapEntry& e : dir_entries(paths, cur)) {
      if (!e.dir) continue;
      const Segs es = segments(e.path);
      // Equal length is allowed here, unlike in level_of_node, because the target is itself a
      // directory.
      if (es.size() <= ts.size() && dirs_leading(es, ts)) {
        next = e.path;
        break;
      }
    }
    if (!next) break;
    const std::size_t slash = next->rfind('/');
    json::Object crumb;
    crumb.push_back("id", json::Value(dirs_id(layer, *next)));
    crumb.push_back("kind", json::Value("dir"));
    // Only the last piece is the name: lib/a/b becomes "b" here, where dir_items would show "a/b"
    // inside "lib".
    crumb.push_back("name", json::Value(slash == std::string::npos ? *next : next->substr(slash + 1)));
    crumb.push_back("path", json::Value(*next));
    out.push_back(json::Value(std::move(crumb)));
    cur = std::move(*next);
  }
  return out;
}

}  // namespace rez::app_graph::map

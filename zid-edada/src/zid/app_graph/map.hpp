#pragma once
// The code map: a drill-down tree over one generation, worked out from the
// live nodes' file paths on every request (root, layer, directory, file).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::app_graph::map {

// One live node as the map reads it.
struct MapNode {
  std::optional<std::pair<std::int64_t, std::int64_t>> lines;
  std::string id, type, name, source;
  std::optional<std::string> file_path, complexity, layer, source_project;
};

// One child shown at a level; `members` are the node ids it holds.
struct MapItem {
  std::optional<std::pair<std::int64_t, std::int64_t>> lines;
  std::string id, name;
  std::vector<std::string> members;
  std::optional<std::string> path, layer, node_id, node_type, complexity, source_project, source, description;
  std::string kind;  // layer, dir, file or node
  std::uint64_t nodes = 0, files = 0, functions = 0;
  bool has_children = false;
};

struct MapLevel {
  enum class Kind : std::uint8_t { Root, Layer, Dir, File };
  Kind kind = Kind::Root;
  std::optional<std::string> layer;  // Layer, Dir: none is the layer-less group
  std::string dir;                   // Dir: the directory text
  std::string node;                  // File: the node id
  bool operator==(const MapLevel&) const = default;
};

// The pseudo-directory of a layer's nodes without a file path.
inline constexpr std::string_view kNotInAFile = "(not in a file)";

// file, config, document, pipeline, schema, resource and module.
bool is_file_like(std::string_view type);
// "", "root": the root; "L:<layer>"; "D:<layer>|<dir>"; else a node id.
MapLevel parse_path(std::string_view path);
// A path's pieces between "/", blank and "." pieces dropped.
std::vector<std::string_view> segments(std::string_view path);
// Byte order, duplicates removed.
std::vector<std::string> sorted_paths(std::vector<std::string> paths);
// The top directory of a layer's sorted paths: a chain of directories that
// each hold one sub-directory and no file is one entry.
std::string top_dir(const std::vector<std::string>& sorted);
struct MapEntry {
  bool dir = false;
  std::string path;
};
// The sub-directories (compacted, by name) then the files of a directory.
std::vector<MapEntry> dir_entries(const std::vector<std::string>& sorted, std::string_view dir);
std::vector<MapItem> dir_items(const std::optional<std::string>& layer, std::string_view dir, bool with_unfiled,
                               const std::vector<std::string>& sorted, const std::vector<const MapNode*>& nodes);
// The level that shows a node.
MapLevel level_of_node(const MapNode& node, const std::vector<MapNode>& all);
// The crumbs from a layer's top directory down towards a directory.
json::Array dir_crumbs(const std::vector<MapNode>& all, const std::optional<std::string>& layer, std::string_view target);

}  // namespace rez::app_graph::map

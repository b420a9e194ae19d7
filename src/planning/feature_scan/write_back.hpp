#pragma once
// The feature-tree side of the application scan's write-back: planned
// product, area, feature and capability nodes with stable "ua:" keys
// written into the project's feature tree, records of earlier scans that
// the new answer no longer names retired, a person's own or locked records
// left alone.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::features_scan {

struct PlannedNode {
  std::string map_node_id;
  std::string key;
  std::string title;
  std::string summary;
  std::optional<std::string> parent_key;
  std::string kind;                // product, area, feature, capability
  std::vector<std::string> files;  // project paths, already resolved
};

struct TreeWrite {
  std::vector<std::string> created, updated, retired, kept, joined, errors;
  std::optional<std::string> skipped;
  std::map<std::string, std::string> links;  // map node id -> record id
  json::Value json() const;
};

// The layer of a file the application scan names, from its project path.
std::string write_back_layer(std::string_view path);

// Writes the plan into the project's feature tree: a node found by its key
// is patched only where its record differs, one found by kind and title is
// joined as it stands, any other is created; earlier "ua:" records the plan
// no longer names are retired. `route_nodes` (key -> map node id) links the
// map's route pages to the records that hold those keys. Nothing is written
// when the project's graph is off; the project's other feature-tree writer
// is waited for at most `wait`, after which `skipped` says why.
TreeWrite write_planned(const std::filesystem::path& root, std::string_view project_id, const std::vector<PlannedNode>& plan,
                        const std::map<std::string, std::string>& route_nodes = {},
                        std::chrono::milliseconds wait = std::chrono::seconds(60));

}  // namespace rez::features_scan

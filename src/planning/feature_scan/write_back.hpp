#pragma once
// The feature-tree side of the application scan's write-back: planned
// product, area, feature and capability nodes with stable "ua:" keys
// written into the project's feature tree, records of earlier scans that
// the new answer no longer names retired, a person's own or locked records
// left alone.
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

// Waits for the project's other feature-tree writer at most `wait`; when it
// is still busy nothing is written and `skipped` says why.
TreeWrite write_planned(const std::filesystem::path& root, std::string_view project_id, const std::vector<PlannedNode>& plan,
                        std::chrono::milliseconds wait = std::chrono::seconds(60));

}  // namespace rez::features_scan

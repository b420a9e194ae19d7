#pragma once
// The features pass's answer written into the feature tree of the project
// that holds the application: one planned node per product, area, feature
// and capability with a stable "ua:" key, handed to the feature tree's
// writer; the links from the map's feature nodes to their records.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "planning/feature_scan/write_back.hpp"

namespace rez::passes {

// Given a file path of the application, its path inside the project, or
// none when the file is not the project's.
using MemberResolver = std::function<std::optional<std::string>(std::string_view)>;

// The planned nodes of a feature set (its JSON array of areas), files
// resolved to project paths; map node ids from the map's feature nodes.
std::vector<features_scan::PlannedNode> plan_feature_tree(std::string_view name, const json::Value& areas,
                                                          const MemberResolver& resolver);

// Writes the plan into the project's feature tree; never fails as a whole.
features_scan::TreeWrite write_feature_tree(const std::filesystem::path& root, std::string_view project,
                                            std::string_view name, const json::Value& areas,
                                            const std::vector<std::pair<std::string, std::string>>& routes,
                                            const MemberResolver& resolver);

// Makes write_feature_tree the scan driver's feature tree writer
// (driver::set_feature_tree_writer): the composition and the developers'
// command call it.
void install_feature_tree_writer();

}  // namespace rez::passes

#pragma once
// The architecture passes that ask the scan model: the layers of the map's
// files and the guided tour with the application's overview.
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app_scan/passes/ask.hpp"
#include "app_scan/passes/passes.hpp"

namespace rez::passes {

// What the passes know of the application and how they reach the model.
struct ScanContext {
  std::string name;
  std::vector<std::string> languages;
  std::vector<std::string> frameworks;
  std::string description;
  std::string readme;
  const model::ScanModel* model = nullptr;
  model::MeterContext meter;
  MayCallAgain may_call_again;
};

// The layers pass's answer as the model gives it: only the layers and each
// layer's name must be there.
struct LayerAnswer {
  std::string name;
  std::string description;
  std::vector<std::string> node_ids;
  std::vector<std::string> folders;
  static const json::Record<LayerAnswer>& json_record();
};
struct LayersAnswer {
  std::vector<LayerAnswer> layers;
  static const json::Record<LayersAnswer>& json_record();
};

struct LayersResult {
  std::vector<Layer> layers;
  std::vector<std::string> notes;
  Usage usage;
  std::string failure;  // not empty: the pass failed
};
LayersResult layers_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                         const std::vector<Layer>& previous);

// The tour pass's answer: every key may be left out.
struct TourAnswer {
  std::string purpose;
  std::string how_built;
  std::string how_it_runs;
  std::vector<TourStep> steps;
  static const json::Record<TourAnswer>& json_record();
};

struct TourResult {
  std::vector<TourStep> steps;
  Overview overview;
  std::vector<std::string> notes;
  Usage usage;
  std::string failure;
};
TourResult tour_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                     const std::vector<assemble::MapEdge>& edges, const std::vector<Layer>& layers);

// The areas of the application with their features and capabilities, each
// naming the file nodes that implement it (a JSON array of areas).
// The features pass's answer: every key may be left out.
struct Capability {
  std::string name;
  std::string summary;
  std::vector<std::string> files;
  static const json::Record<Capability>& json_record();
};
struct Feature {
  std::string name;
  std::string summary;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<Capability> capabilities;
  static const json::Record<Feature>& json_record();
};
struct Area {
  std::string name;
  std::string summary;
  std::vector<Feature> features;
  static const json::Record<Area>& json_record();
};
struct FeatureSet {
  std::vector<Area> areas;
  static const json::Record<FeatureSet>& json_record();
};

struct FeaturesResult {
  json::Value areas = json::Array{};
  std::vector<std::string> notes;
  Usage usage;
  std::string failure;
};
FeaturesResult features_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                             const std::vector<std::string>& previous_names);
// A folder of the application and its file ids, in the map's order.
using FolderIndex = std::unordered_map<std::string, std::vector<std::string>>;
FolderIndex folder_index(const std::vector<assemble::MapNode>& nodes);
// A feature's file ids as the model named them, kept to the application's
// files (a warning "<n> file ids a feature named are not files of the
// application: dropped" when any were not), with at most 50 files of each
// folder it names (trailing "/" removed), sorted, each once.
void clean_feature_file_ids(const std::unordered_set<std::string>& app_files, const FolderIndex& folders,
                            std::vector<std::string>& ids, const std::vector<std::string>& folder_names,
                            std::vector<std::string>& warnings);
// Node references of the areas that name no node of the map dropped.
void prune_features(json::Value& areas, const std::set<std::string>& node_ids);
// Nodes of type "feature" for every area, feature, capability and route
// page, with contains and implements edges.
std::pair<std::vector<assemble::MapNode>, std::vector<assemble::MapEdge>> feature_nodes(
    const json::Value& areas, const std::vector<std::pair<std::string, std::string>>& routes);
std::uint64_t feature_count(const json::Value& areas);

}  // namespace rez::passes

#pragma once
// The architecture passes of a scan on the assembled map: the layer
// catalogue and the deterministic layering by node type and folder, the
// fitting of a layer set to a new map, and the tour made without a model;
// the shared text functions of the passes (clip, slug, layer id).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_scan/assemble/assemble.hpp"
#include "base/json/record_fwd.hpp"

namespace rez::passes {

struct Layer {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> node_ids;
  static const json::Record<Layer>& json_record();
};

struct TourStep {
  std::uint64_t order = 0;
  std::string title;
  std::string description;
  std::vector<std::string> node_ids;
  std::optional<std::string> language_lesson;
  static const json::Record<TourStep>& json_record();
};

struct Overview {
  std::string purpose;
  std::string how_built;
  std::string how_it_runs;
  static const json::Record<Overview>& json_record();
};

struct CatalogueLayer {
  std::string_view name;
  std::string_view description;
};
std::optional<CatalogueLayer> layer_of_path(std::string_view path);
std::optional<CatalogueLayer> layer_of_kind(std::string_view node_type);

std::string clip(std::string_view text, std::size_t n);
std::string slug(std::string_view name);
std::string layer_id(std::string_view name);

std::vector<Layer> folder_layers(const std::vector<assemble::MapNode>& nodes);
// The layers fitted to the map's file nodes, every file placed; the count
// of files placed.
std::pair<std::vector<Layer>, std::size_t> place_new_files(std::vector<Layer> layers,
                                                           const std::vector<assemble::MapNode>& nodes);
std::vector<TourStep> heuristic_tour(const std::vector<assemble::MapNode>& nodes,
                                     const std::vector<assemble::MapEdge>& edges, const std::vector<Layer>& layers);

// The route (a URL path) a file serves under file-system routing, or none.
std::optional<std::string> route_of_file(std::string_view path);
// (route, file node id) of every file node that serves a route, tests left out.
std::vector<std::pair<std::string, std::string>> file_routes(const std::vector<assemble::MapNode>& nodes);

}  // namespace rez::passes

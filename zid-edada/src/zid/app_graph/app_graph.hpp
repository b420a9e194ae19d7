#pragma once
// An Application's graph, stored as generations in the app_* tables: a scan
// writes one whole generation in one transaction and points app_current at
// it last, so a reader always sees one complete generation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/sqlite/sqlite.hpp"

namespace rez::app_graph {

using sqlite::Conn;

struct ApiError {
  std::uint16_t status = 500;
  std::string_view code = "internal";
  std::string message;
  static ApiError make(std::uint16_t status, std::string_view code, std::string message) {
    return ApiError{status, code, std::move(message)};
  }
  static ApiError internal(std::string message) { return make(500, "internal", std::move(message)); }
  static ApiError from_sqlite(const store::store_db::StoreDbError& e) { return internal("sqlite: " + e.text); }
};

template <class T>
using Answer = Result<T, ApiError>;

struct ProjectIn {
  std::string name;
  std::vector<std::string> languages, frameworks;
  std::string description, analyzed_at, git_commit_hash;
  std::optional<json::Value> overview;  // left out when absent
  static const json::Record<ProjectIn>& json_record();
};

struct NodeIn {
  std::string id, type, name;
  std::optional<std::string> file_path;
  std::optional<std::pair<std::int64_t, std::int64_t>> line_range;
  std::string summary;
  std::vector<std::string> tags;
  std::optional<std::string> complexity, language_notes;
  std::optional<json::Value> domain_meta, meta;
  std::optional<std::string> source, source_project;
  bool locked = false;
  static const json::Record<NodeIn>& json_record();
};

struct EdgeIn {
  std::string source, target, type;
  std::optional<std::string> direction, description;
  std::optional<double> weight;
  std::optional<std::string> source_project, origin;
  static const json::Record<EdgeIn>& json_record();
};

struct LayerIn {
  std::string id, name, description;
  std::vector<std::string> node_ids;
  static const json::Record<LayerIn>& json_record();
};

struct TourIn {
  std::string title;
  std::optional<std::int64_t> order;
  std::string description;
  std::vector<std::string> node_ids;
  std::optional<std::string> language_lesson;
  static const json::Record<TourIn>& json_record();
};

struct GraphIn {
  std::optional<json::Value> version;
  std::optional<std::string> kind;
  ProjectIn project;
  std::vector<NodeIn> nodes;
  std::vector<EdgeIn> edges;
  std::vector<LayerIn> layers;
  std::vector<TourIn> tour;
  static const json::Record<GraphIn>& json_record();
};

struct GenerationInput {
  GraphIn graph;
  std::optional<std::string> mode, commit;
  std::optional<std::int64_t> files_analysed;
  std::optional<double> spend_usd;
  std::optional<std::int64_t> spend_tokens;
  std::optional<std::string> note, actor;
  static const json::Record<GenerationInput>& json_record();
};

struct AppGeneration {
  std::int64_t id = 0;
  std::string status;
  std::optional<std::string> commit;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::int64_t files_analysed = 0, nodes = 0, edges = 0;
  double spend_usd = 0;
  std::int64_t spend_tokens = 0;
  std::string mode;
  std::optional<std::string> actor, note, error;
  bool pruned = false, current = false;
  json::Value project;
  static const json::Record<AppGeneration>& json_record();
};

struct WriteReport {
  std::uint64_t carried = 0, carried_edges = 0, retired = 0, revived = 0, dropped_edges = 0,
                dropped_authored_edges = 0, duplicate_edges = 0, kept_authored_text = 0;
  std::vector<std::string> warnings;
  static const json::Record<WriteReport>& json_record();
};

struct AppNode {
  std::string id, type, name;
  std::optional<std::string> file_path;
  std::optional<std::pair<std::int64_t, std::int64_t>> line_range;
  std::string summary;
  std::vector<std::string> tags;
  std::optional<std::string> complexity, language_notes;
  json::Object meta;
  std::optional<json::Value> domain_meta;
  std::optional<std::string> feature_id;
  std::string source;
  std::optional<std::string> source_project, layer;
  bool locked = false, retired = false;
  std::string updated_at;
  static const json::Record<AppNode>& json_record();
};

struct NodePut {
  std::optional<std::string> actor;
  std::string id;
  std::optional<std::string> type, name, file_path;
  std::optional<std::pair<std::int64_t, std::int64_t>> line_range;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> complexity, language_notes;
  std::optional<json::Value> domain_meta, meta;
  std::optional<std::string> source_project, layer;
  std::optional<bool> locked;
  static const json::Record<NodePut>& json_record();
};

struct AppEdge {
  std::string source, target, type, direction;
  double weight = 1.0;
  std::optional<std::string> description;
  std::string origin;
  std::optional<std::string> source_project;
  bool cross_project = false;
  static const json::Record<AppEdge>& json_record();
};

struct EdgePut {
  std::optional<std::string> actor;
  std::string src, dst, type;
  std::optional<std::string> direction;
  std::optional<double> weight;
  std::optional<std::string> description, source_project;
  static const json::Record<EdgePut>& json_record();
};

struct NodeRemove {
  std::optional<std::string> actor;
  std::string id;
  static const json::Record<NodeRemove>& json_record();
};

struct Removed {
  std::string id, mode;  // "retired" or "deleted"
  std::uint64_t edges_dropped = 0;
  static const json::Record<Removed>& json_record();
};

// An authored edit's canonical actor and its source ("person" or "agent").
Answer<std::pair<std::string, std::string>> actor_source(const std::optional<std::string>& actor);
Answer<std::optional<AppNode>> node_by_id(Conn& c, std::int64_t generation, std::string_view id);
// Creates or changes a node of the current generation.
Answer<AppNode> set_node(Conn& c, const NodePut& put);
// Creates or replaces an edge of the current generation between live nodes.
Answer<AppEdge> set_edge(Conn& c, const EdgePut& put);
Answer<std::optional<AppEdge>> edge_by_key(Conn& c, std::int64_t generation, std::string_view src, std::string_view type,
                                           std::string_view dst);
// Retires a scanned node (locked, so the next scan keeps it retired) or
// deletes an authored one, with its edges.
Answer<Removed> remove_node(Conn& c, const NodeRemove& rm);

// Vocabularies.
const std::vector<std::string>& node_types();
std::optional<std::string> check_type(std::string_view id, std::string_view type);
std::optional<std::string> check_node_id(std::string_view id, std::string_view type);
std::optional<std::string_view> edge_group(std::string_view type);
Result<std::optional<std::string>> normalize_complexity(const std::optional<std::string>& c);
Result<std::string> normalize_source(const std::optional<std::string>& s, bool import);
std::optional<std::string> check_line_range(std::int64_t start, std::int64_t end);
Result<json::Object> build_meta(const std::optional<json::Value>& meta, const std::optional<json::Value>& domain_meta);
std::string project_info_text(const ProjectIn& p);

// Generations.
Answer<std::optional<std::int64_t>> current_generation(Conn& c);
Answer<std::optional<AppGeneration>> generation_record(Conn& c, std::int64_t id);
// The generation a read view shows: the current one, or the asked one when
// it is ready and kept.
Answer<std::optional<std::int64_t>> resolve_generation(Conn& c, std::optional<std::int64_t> asked);
Answer<std::pair<AppGeneration, WriteReport>> write_generation(Conn& c, const GenerationInput& in);
Answer<std::uint64_t> prune_generations(Conn& c, std::int64_t keep);
// {"generations": [...] newest first, "current": id or null}.
Answer<json::Value> generations(Conn& c);
// The layers of a generation in order: id, name, description, count of
// live members.
Answer<json::Value> layer_list(Conn& c, std::int64_t generation);
// A generation's layers (as layer_list), the live edges between two layers
// counted per pair and type ({from, to, count, types}), and the live nodes
// in no layer ("unassigned"); the empty form without a generation.
Answer<json::Value> layers_view(Conn& c, std::optional<std::int64_t> asked);
// One generation's overview: counts by type, complexity, layer, source
// project and edge type, the project, the most connected nodes, hotspots,
// layers, flows, domains and tour steps (the empty form without one).
Answer<json::Value> overview(Conn& c, std::optional<std::int64_t> asked);
// {"generation": ..., "report": ...}.
json::Value write_answer(const AppGeneration& g, const WriteReport& r);

}  // namespace rez::app_graph

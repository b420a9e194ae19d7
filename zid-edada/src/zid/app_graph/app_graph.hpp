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

// Rows of whole nodes and edges: the column lists every such statement
// selects, and their readers.
inline constexpr std::string_view kNodeColumns =
    "n.id, n.type, n.name, n.file_path, n.line_start, n.line_end, n.summary, n.tags, n.complexity, n.language_notes, "
    "n.meta, n.source, n.source_project, n.layer, n.locked, n.retired, n.updated_at";
inline constexpr std::string_view kEdgeColumns =
    "e.src, e.dst, e.type, e.direction, e.weight, e.description, e.source, e.source_project, s.source_project, "
    "d.source_project";
inline constexpr std::string_view kEdgeJoins =
    "FROM app_edge e JOIN app_node s ON s.generation = e.generation AND s.id = e.src JOIN app_node d ON d.generation = "
    "e.generation AND d.id = e.dst";
AppNode node_from_row(store::store_db::Stmt& st);
AppEdge edge_from_row(store::store_db::Stmt& st);
// The live nodes of one type, by id.
Answer<std::vector<AppNode>> nodes_of_type(Conn& c, std::int64_t generation, std::string_view type);

// The read views' inputs. Every member may be left out; texts are trimmed
// and a blank one counts as left out.
struct NodesQuery {
  std::optional<std::int64_t> generation;
  std::optional<std::string> type, q, layer, complexity, source_project, file_path, path_prefix, source;
  std::optional<bool> include_retired;
  std::optional<std::uint64_t> limit, offset;
  static const json::Record<NodesQuery>& json_record();
};
struct NeighboursQuery {
  std::optional<std::int64_t> generation;
  std::optional<std::uint64_t> hops, limit;
  std::optional<std::string> dir;
  static const json::Record<NeighboursQuery>& json_record();
};
struct FocusQuery {
  std::optional<std::int64_t> generation;
  std::vector<std::string> ids;
  std::optional<std::string> id;
  std::optional<std::uint64_t> hops, limit;
  std::vector<std::string> types, edge_types;
  std::optional<std::string> dir;
  static const json::Record<FocusQuery>& json_record();
};
struct MapQuery {
  std::optional<std::int64_t> generation;
  std::optional<std::string> path;  // the level to open
  std::optional<std::string> node;  // a node to reveal
  std::optional<std::uint64_t> limit;
  static const json::Record<MapQuery>& json_record();
};

enum class WalkDirection : std::uint8_t { Out, In, Both };
// Trimmed; absent or blank is both; else out, in or both exactly.
Answer<WalkDirection> parse_direction(const std::optional<std::string>& dir);
// Split at commas, pieces trimmed, blank pieces dropped.
std::vector<std::string> split_list(std::string_view text);

// The node list: filters, a ranked text match and a page.
Answer<json::Value> list_nodes(Conn& c, const NodesQuery& q);
// One node, its layer and the edges a walk of up to four hops follows.
Answer<json::Value> node_view(Conn& c, std::string_view id, const NeighboursQuery& q);
// A set of nodes with the graph around them, cut to a drawable size.
Answer<json::Value> focus_view(Conn& c, const FocusQuery& q);
// Domains with their flows and each flow's ordered steps.
Answer<json::Value> flows_view(Conn& c, std::optional<std::int64_t> asked);
// The guided tour, each step with its live nodes and its missing ids.
Answer<json::Value> tour_view(Conn& c, std::optional<std::int64_t> asked);
// The file-like nodes of each layer by folder, and the nodes naming a feature.
Answer<json::Value> features_view(Conn& c, std::optional<std::int64_t> asked);
// One level of the code map tree: root, layer, directory or file.
Answer<json::Value> map_view(Conn& c, const MapQuery& q);

}  // namespace rez::app_graph

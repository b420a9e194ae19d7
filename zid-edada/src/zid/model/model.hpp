#pragma once
// The knowledge graph's records as they travel between the scanners, the
// routes and the store: compact JSON, keys in declared order, unknown keys
// ignored, a repeated key refused.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::registry {
struct Registry;
}

namespace rez::model {

struct Node {
  std::string id, kind, title, summary;
  std::optional<std::string> status;
  std::string family;
  json::Object props;
  std::string source;
  json::Value origin;  // a locator object, or null
  std::string hash, updated_at;
  std::optional<std::string> valid_from, valid_to;  // left out when absent
  bool operator==(const Node&) const = default;
  static const json::Record<Node>& json_record();
};

// A node as reads answer it: its source in public form (no "scan:").
struct NodeRow {
  std::string id, kind, family, title, summary;
  std::optional<std::string> status;
  std::string source;
  json::Value origin;
  std::string updated_at;
  static const json::Record<NodeRow>& json_record();
};

struct Edge {
  std::string id, from, to, rel;
  float weight = 1.0f;
  json::Object props;
  std::string source;
  std::optional<std::string> valid_from, valid_to;
  bool operator==(const Edge&) const = default;
  static const json::Record<Edge>& json_record();
};

struct Chunk {
  std::string id, node_id;
  std::uint32_t ord = 0;
  std::string text, hash;
  json::Object meta;  // "authored": true marks a chunk of an authored write
  bool operator==(const Chunk&) const = default;
  static const json::Record<Chunk>& json_record();
};

// A scanner's batch (read only).
struct Batch {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Chunk> chunks;
  std::vector<std::string> delete_nodes;
  std::optional<std::string> complete_for_source;
  std::vector<std::string> delete_edges;  // edge keys
  static const json::Record<Batch>& json_record();
};

struct AgeMeta {
  std::uint64_t vertices = 0, edges = 0;
  std::string built_at;
  bool operator==(const AgeMeta&) const = default;
  static const json::Record<AgeMeta>& json_record();
};

// Every key optional when read, every key written (null when absent).
struct IndexMeta {
  std::uint32_t version = 1;
  std::string project_id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> dims;
  std::map<std::string, json::Value> cursors;
  std::optional<std::vector<std::string>> sources_enabled;
  std::optional<std::string> built_at, last_job;
  std::vector<std::string> warnings;
  std::optional<AgeMeta> age;
  std::optional<std::string> code_engine, imported_from;
  bool operator==(const IndexMeta&) const = default;
  static const json::Record<IndexMeta>& json_record();
};

// One line of links.jsonl, tagged by "op" (written first).
struct LinkEntry {
  static constexpr std::string_view json_tag = "link";
  std::string src, rel, dst, by, at;
  std::optional<std::string> via;
  std::optional<double> confidence, weight;
  json::Object props;  // left out when empty
  static const json::Record<LinkEntry>& json_record();
};
struct UnlinkEntry {
  static constexpr std::string_view json_tag = "unlink";
  std::string src, rel, dst, by, at;
  std::optional<std::string> via;
  static const json::Record<UnlinkEntry>& json_record();
};
struct RemoveEntry {
  static constexpr std::string_view json_tag = "remove";
  std::string id, by, at;
  std::optional<std::string> via;
  static const json::Record<RemoveEntry>& json_record();
};
using LogEntry = std::variant<LinkEntry, UnlinkEntry, RemoveEntry>;

// One line's entry; the reader's sentence otherwise (the structural ones
// with their position, a variant's field sentences without).
Result<LogEntry, json::ReadError> read_log_entry(std::string_view line);
// Compact JSON, "op" first, absent optional keys left out.
std::string write_log_entry(const LogEntry& e);

// A node as one node file holds it.
struct NodeDoc {
  std::string id, kind, title;
  std::optional<std::string> status;
  std::string source, created_by;
  std::optional<double> confidence;
  std::optional<std::string> via;
  bool locked = false, removed = false;
  std::int64_t rev = 1;
  std::string updated_at;
  json::Object locator, props;
  std::string body;  // the summary
  bool operator==(const NodeDoc&) const = default;
};

// Appends one front-matter line: key, ": ", the value as compact JSON, LF.
void front_matter_line(std::string& out, std::string_view key, const json::Value& v);
// The node file's text: front matter of JSON values, then the body.
std::string render_node_doc(const NodeDoc& d);
// The node file's record, or the sentence of what is wrong with its text.
Result<NodeDoc> parse_node_doc(std::string_view text);

// The kind part of a node id: the text before the first ':', or all of it.
std::string_view kind_of(std::string_view id);
// The node-id rule's sentence, or nothing for a valid id.
std::optional<std::string> check_node_id(std::string_view id);

// from|rel|to: the id of an Edge record and the name deleteEdges uses.
std::string edge_key(std::string_view from, std::string_view rel, std::string_view to);
// nodeId#ord.
std::string chunk_id(std::string_view node_id, std::uint32_t ord);
// SHA-256 text of title|summary|status|props-as-compact-JSON.
std::string node_hash(std::string_view title, std::string_view summary, std::optional<std::string_view> status,
                      const json::Object& props);

// Brings an ingest batch into the store's form in place: kinds and
// relations checked against the registry, derived fields filled, summaries
// trimmed and cut at 280 characters, duplicates merged (first place, last
// value), edges with a missing end dropped. The warnings (one per dropped
// edge), or the sentence that refuses the batch.
Result<std::vector<std::string>> normalize_batch(
    Batch& batch, const registry::Registry& reg, const std::function<bool(std::string_view)>& exists);

}  // namespace rez::model

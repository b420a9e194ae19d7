/*
 * Maps the graph's nodes, edges, chunks, batches, index metadata and log entries to JSON, and
 * derives the strings that identify or fingerprint them. Each json_record() ties JSON keys to
 * member pointers and says which fields have a default or are skipped when empty. The three log
 * entry types are also joined in one tagged codec, through which a log line is both read and
 * written. The free functions at the end work on ids and hashes alone and keep no state.
 */
#include "zid/model/model.hpp"

#include "base/json/record.hpp"
#include "zid/model/object_codec.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"



namespace rez::model {

// Only id, kind, title, source and updatedAt have no default. The quoted keys are the stored
// format: renaming a member leaves existing JSON readable, while changing a key does not.
const json::Record<Node>& Node::json_record() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this initialization safe when several threads call at once.
  static const auto r = json::record<Node>(
      "Node", json::field("id", &Node::id), json::field("kind", &Node::kind), json::field("title", &Node::title),
      json::field("summary", &Node::summary).defaulted(), json::field("status", &Node::status).defaulted(),
      json::field("family", &Node::family).defaulted(), json::field("props", &Node::props).defaulted(),
      json::field("source", &Node::source), json::field("origin", &Node::origin).defaulted(),
      json::field("hash", &Node::hash).defaulted(), json::field("updatedAt", &Node::updated_at),
      json::field("validFrom", &Node::valid_from).defaulted().skip_if_empty(),
      json::field("validTo", &Node::valid_to).defaulted().skip_if_empty());
  return r;
}

// A shorter form of a node, named NodeLite in its record, without props, hash or validity dates.
// No field here has a default, unlike summary, status, family and origin in Node.
const json::Record<NodeRow>& NodeRow::json_record() {
  static const auto r = json::record<NodeRow>(
      "NodeLite", json::field("id", &NodeRow::id), json::field("kind", &NodeRow::kind),
      json::field("family", &NodeRow::family), json::field("title", &NodeRow::title),
      json::field("summary", &NodeRow::summary), json::field("status", &NodeRow::status),
      json::field("source", &NodeRow::source), json::field("origin", &NodeRow::origin),
      json::field("updatedAt", &NodeRow::updated_at));
  return r;
}

// An absent weight becomes 1, not 0. The id has a default, but both ends, the relation and the
// source do not.
const json::Record<Edge>& Edge::json_record() {
  static const auto r = json::record<Edge>(
      "Edge", json::field("id", &Edge::id).defaulted(), json::field("from", &Edge::from),
      json::field("to", &Edge::to), json::field("rel", &Edge::rel),
      json::field("weight", &Edge::weight).defaults_to(1.0f), json::field("props", &Edge::props).defaulted(),
      json::field("source", &Edge::source), json::field("validFrom", &Edge::valid_from).defaulted().skip_if_empty(),
      json::field("validTo", &Edge::valid_to).defaulted().skip_if_empty());
  return r;
}

// nodeId and ord, the two values chunk_id builds an id from, have no default, while the id itself
// does.
const json::Record<Chunk>& Chunk::json_record() {
  static const auto r = json::record<Chunk>(
      "Chunk", json::field("id", &Chunk::id).defaulted(), json::field("nodeId", &Chunk::node_id),
      json::field("ord", &Chunk::ord), json::field("text", &Chunk::text),
      json::field("hash", &Chunk::hash).defaulted(), json::field("meta", &Chunk::meta).defaulted());
  return r;
}

// Every field has a default, so a batch may carry just deletions or just nodes.
const json::Record<Batch>& Batch::json_record() {
  static const auto r = json::record<Batch>(
      "Batch", json::field("nodes", &Batch::nodes).defaulted(), json::field("edges", &Batch::edges).defaulted(),
      json::field("chunks", &Batch::chunks).defaulted(),
      json::field("deleteNodes", &Batch::delete_nodes).defaulted(),
      json::field("completeForSource", &Batch::complete_for_source).defaulted(),
      json::field("deleteEdges", &Batch::delete_edges).defaulted());
  return r;
}

const json::Record<AgeMeta>& AgeMeta::json_record() {
  static const auto r =
      json::record<AgeMeta>("AgeMeta", json::field("vertices", &AgeMeta::vertices),
                            json::field("edges", &AgeMeta::edges), json::field("builtAt", &AgeMeta::built_at));
  return r;
}

// Metadata without a version counts as version 1. The other fields have defaults too, so a new
// field should get one as well if older metadata is to stay readable.
const json::Record<IndexMeta>& IndexMeta::json_record() {
  static const auto r = json::record<IndexMeta>(
      "IndexMeta", json::field("version", &IndexMeta::version).defaults_to(1),
      json::field("projectId", &IndexMeta::project_id).defaulted(), json::field("model", &IndexMeta::model).defaulted(),
      json::field("dims", &IndexMeta::dims).defaulted(), json::field("cursors", &IndexMeta::cursors).defaulted(),
      json::field("sourcesEnabled", &IndexMeta::sources_enabled).defaulted(), json::field("builtAt", &IndexMeta::built_at).defaulted(),
      json::field("lastJob", &IndexMeta::last_job).defaulted(), json::field("warnings", &IndexMeta::warnings).defaulted(),
      json::field("age", &IndexMeta::age).defaulted(), json::field("codeEngine", &IndexMeta::code_engine).defaulted(),
      json::field("importedFrom", &IndexMeta::imported_from).defaulted());
  return r;
}

// The link's ends, its relation, by and at are required. The other fields are left out when empty,
// which keeps a plain link's entry short.
const json::Record<LinkEntry>& LinkEntry::json_record() {
  static const auto r = json::record<LinkEntry>(
      "LinkEntry", json::field("src", &LinkEntry::src), json::field("rel", &LinkEntry::rel),
      json::field("dst", &LinkEntry::dst), json::field("by", &LinkEntry::by), json::field("at", &LinkEntry::at),
      json::field("via", &LinkEntry::via).defaulted().skip_if_empty(),
      json::field("confidence", &LinkEntry::confidence).defaulted().skip_if_empty(),
      json::field("weight", &LinkEntry::weight).defaulted().skip_if_empty(),
      json::field("props", &LinkEntry::props).defaulted().skip_if_empty());
  return r;
}

// Names the link by the same src, rel and dst as a LinkEntry, but carries no confidence, weight or
// props.
const json::Record<UnlinkEntry>& UnlinkEntry::json_record() {
  static const auto r = json::record<UnlinkEntry>(
      "UnlinkEntry", json::field("src", &UnlinkEntry::src), json::field("rel", &UnlinkEntry::rel),
      json::field("dst", &UnlinkEntry::dst), json::field("by", &UnlinkEntry::by),
      json::field("at", &UnlinkEntry::at), json::field("via", &UnlinkEntry::via).defaulted().skip_if_empty());
  return r;
}

const json::Record<RemoveEntry>& RemoveEntry::json_record() {
  static const auto r = json::record<RemoveEntry>(
      "RemoveEntry", json::field("id", &RemoveEntry::id), json::field("by", &RemoveEntry::by),
      json::field("at", &RemoveEntry::at), json::field("via", &RemoveEntry::via).defaulted().skip_if_empty());
  return r;
}

namespace {
// Named arrays because a string literal cannot be a template argument, while an array with static
// storage can.
constexpr char kLogEntryName[] = "LogEntry";
constexpr char kLogEntryTag[] = "op";
using LogEntryCodec = json::Tagged<kLogEntryName, kLogEntryTag, LinkEntry, UnlinkEntry, RemoveEntry>;
}  // namespace

// A line that does not fit comes back as a ReadError in the result. Reading and writing share
// LogEntryCodec, so a change to it alters both directions together.
Result<LogEntry, json::ReadError> read_log_entry(std::string_view line) {
  return json::read<LogEntry, LogEntryCodec>(line);
}

std::string write_log_entry(const LogEntry& e) { return json::write(LogEntryCodec::write(e)); }

// Cuts at the first colon: "a:b:c" gives "a", and an id without a colon is returned whole. The
// result is a view into id and must not outlive it.
std::string_view kind_of(std::string_view id) {
  const auto colon = id.find(':');
  return colon == std::string_view::npos ? id : id.substr(0, colon);
}

// Returns nothing when the id is acceptable, otherwise the message for the first rule it breaks.
std::optional<std::string> check_node_id(std::string_view id) {
  // The limit counts bytes, so 50 two-byte letters already fill it.
  if (id.empty() || id.size() > 100) return "a node id is 1 to 100 bytes";
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return "a node id is '<kind>:<name>'";
  // Only the first colon divides the id; later ones belong to the name, so "a:b:c" passes while
  // ":b" and "a:" do not.
  if (colon == 0 || colon + 1 == id.size()) return "a node id is '<kind>:<name>', both parts non-empty";
  // Goes by code point, not by byte. É is C3 89 in UTF-8, and its second byte alone would fall in
  // the refused range 7F to 9F.
  for (std::size_t at = 0; at < id.size();) {
    const auto d = text::decode_step(id.substr(at));
    const char32_t c = d.cp;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_whitespace(c))
      return "a node id has no spaces or control characters";
    // Moves at least one byte even if the decoder reports a length of zero; otherwise the loop
    // would never end.
    at += d.len ? d.len : 1;
  }
  return std::nullopt;
}

// Direction is part of the key: a|r|b and b|r|a are different edges.
std::string edge_key(std::string_view from, std::string_view rel, std::string_view to) {
  std::string k;
  // The extra 2 is for the separators, so the key is built with a single allocation at most.
  k.reserve(from.size() + rel.size() + to.size() + 2);
  k.append(from).append("|").append(rel).append("|").append(to);
  return k;
}

// Node "a:b" with ord 3 gives "a:b#3", so a chunk whose ord changes gets a new id.
std::string chunk_id(std::string_view node_id, std::uint32_t ord) {
  return std::string(node_id) + "#" + std::to_string(ord);
}

// Covers title, summary, status and props only: a node that differs just in kind, source or update
// time keeps its hash. A missing status and an empty one hash alike. Changing the order or the
// separators changes every hash, so stored ones would no longer match.
std::string node_hash(std::string_view title, std::string_view summary, std::optional<std::string_view> status,
                      const json::Object& props) {
  std::string t;
  t.append(title).append("|").append(summary).append("|").append(status.value_or("")).append("|");
  // Appends the props as JSON to the text already in t.
  json::write_to(t, json::Value(props));
  return graph_util::sha256_hex(t);
}

}  // namespace rez::model

// These stand outside the namespace, hence the fully qualified names.
REZ_JSON_RECORD(rez::model::Node);
REZ_JSON_RECORD(rez::model::NodeRow);
REZ_JSON_RECORD(rez::model::Edge);
REZ_JSON_RECORD(rez::model::Chunk);
REZ_JSON_RECORD(rez::model::Batch);
REZ_JSON_RECORD(rez::model::IndexMeta);

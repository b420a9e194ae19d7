#pragma once
// Graph search: the store's full-text, vector and name rankings fused by
// reciprocal rank (weight / (61 + r) per list, r from 0), filtered by the
// request, each hit with snippets of its best chunks; the best hits'
// neighbours join with a share of their score.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "zid/graph/graph.hpp"
#include "zid/graph_store/graph_store.hpp"
#include "zid/lexical/lexical.hpp"
#include "zid/model/model.hpp"
#include "zid/sql_graph/sql_graph.hpp"

namespace rez::search {

// The question filters of the graph library (one stop list with lexical's).
using lexical::cap_terms;
using lexical::filter_terms;

enum class Mode { Hybrid, Lexical, Vector };

struct SearchRequest {
  std::string q;
  std::string lens = "all";
  std::vector<std::string> kinds, families;
  std::optional<std::string> status;
  std::vector<std::string> source;
  std::optional<std::string> path;
  std::uint64_t limit = 20;
  std::uint8_t expand = 1;
  Mode mode = Mode::Hybrid;
  std::uint8_t per_node = 1;
  static const json::Record<SearchRequest>& json_record();
};

// The query's embedding by `model`; with a minimum similarity, vector hits
// scoring below it are left out (one scoring exactly the minimum stays).
// `table` names the store's vectors to match when they are kept under
// another name than the model's (empty: the model's).
struct VectorIn {
  std::string model;
  std::vector<float> vector;
  std::optional<float> min_score;
  std::string table;
};

struct ChunkView {
  std::string id, snippet;
  json::Object meta;
  static const json::Record<ChunkView>& json_record();
};

struct RelatedNode {
  std::string id, kind, title;
  std::optional<std::string> status;
  std::string rel, dir;
  static const json::Record<RelatedNode>& json_record();
};

struct SearchHit {
  model::NodeRow node;
  float score = 0;
  std::optional<ChunkView> chunk;
  std::vector<ChunkView> chunks;
  std::vector<std::string> why;
  std::vector<RelatedNode> related;
  static const json::Record<SearchHit>& json_record();
};

struct SearchEngine {
  bool lexical = true, vector = false;
  std::optional<std::string> model;
  static const json::Record<SearchEngine>& json_record();
};

struct SearchAnswer {
  std::vector<SearchHit> hits;
  std::uint64_t candidates = 0, took_ms = 0;
  SearchEngine engine;
  std::string lens;
  static const json::Record<SearchAnswer>& json_record();
};

// What the search reads of the graph: a node and the neighbours of seeds
// (seeds left out, by depth then id, each with the links that reached it
// from one step nearer, out links before in links).
class GraphReader {
 public:
  virtual ~GraphReader() = default;
  virtual std::optional<model::NodeRow> node(std::string_view id) = 0;
  virtual std::vector<sql_graph::Neighbour> neighbors(const std::vector<std::string>& seeds, std::uint8_t depth,
                                                      const sql_graph::NeighbourFilter& f, std::uint64_t limit) = 0;
};

// The SQLite store's reads. A failure answers empty and is kept (the first
// one) for the caller to report.
class Reader final : public GraphReader {
 public:
  explicit Reader(sqlite_store::GraphStore& s) : s_(s) {}
  std::optional<model::NodeRow> node(std::string_view id) override;
  std::vector<sql_graph::Neighbour> neighbors(const std::vector<std::string>& seeds, std::uint8_t depth,
                                              const sql_graph::NeighbourFilter& f, std::uint64_t limit) override;
  std::optional<std::string> take_error();

 private:
  void keep(std::string_view op, const std::string& error);
  sqlite_store::GraphStore& s_;
  std::mutex mu_;
  std::optional<std::string> first_error_;
};

// The reads of a project's in-memory graph (the file store's); they never
// fail. The graph outlives the reader.
class MemoryReader final : public GraphReader {
 public:
  explicit MemoryReader(const graph::Graph& g) : g_(g) {}
  std::optional<model::NodeRow> node(std::string_view id) override;
  std::vector<sql_graph::Neighbour> neighbors(const std::vector<std::string>& seeds, std::uint8_t depth,
                                              const sql_graph::NeighbourFilter& f, std::uint64_t limit) override;

 private:
  const graph::Graph& g_;
};

struct Fused {
  std::string id;
  float score = 0;
  std::vector<std::string> reasons;
};
struct RankList {
  std::string label;
  std::vector<std::string> ids;
  float weight = 1.0f;
};
// Reciprocal rank fusion: weight / (r + 61) for the id at 0-based place r
// of each list; reasons in byte order; by score, then id.
std::vector<Fused> fuse(const std::vector<RankList>& lists);

// The chunk text's window of `most` characters around the densest run of
// the tokens, "…" marking cut ends.
std::string snippet(std::string_view text, const std::vector<std::string>& tokens, std::size_t most);
// A copy of the chunk's meta; without a "path" of its own it takes the
// location of the node's origin (path, then line and endLine when present).
json::Object chunk_meta(const model::Chunk& ch, const json::Value& locator);

// A code location: a path with an optional line span.
struct Location {
  std::string path;
  std::optional<std::uint64_t> line, end_line;
  bool operator==(const Location&) const = default;
};
// "path", "line" and "endLine" each from the first object when it has the
// key, else from the second value when that is an object; a location only
// with a text path; a line only when it is a non-negative integer.
std::optional<Location> locator_from_json(const json::Object* first, const json::Value& second);
// "path:L10-L12", "path:L10" (no end, or an end not after the line), or the
// path alone.
std::string format_location(std::string_view path, std::optional<std::uint64_t> line,
                            std::optional<std::uint64_t> end);
// The best of the names against the lower-cased query: 1 when it equals a
// name, 0.7 when it starts with one, 0.4 when it holds one of at least 4
// characters, else 0 (names compared as they are).
float name_match_score(std::string_view query, const std::vector<std::string>& names);
bool matches(const SearchRequest& req, const std::vector<std::string>& lens_kinds, const model::NodeRow& n);

// A node's live edges one step away, out, in or both, of the relations when
// given, by rel, src, dst; at most `limit` (0 counts as 1). The caller holds
// the store's connection lock.
Result<std::vector<model::Edge>> neighbour_edges(sqlite::Conn& c, std::string_view id, std::string_view direction,
                                                 const std::vector<std::string>& rels, std::uint64_t limit);

// Whether some word of the query names code: a::b, a#b, a.b, file:line,
// or an identifier's shape (an underscore, or camelCase and letter-digit
// pieces).
bool has_code_term(std::string_view query);
// The query's words that name symbols (quoted in backticks or double
// quotes, or code as has_code_term says), trimmed and lower-cased, each
// once: what the file store's name list is matched against.
std::vector<std::string> query_names(std::string_view query);

// How the query's name list is made: the terms matched against node names,
// and whether the list weighs double for this query.
struct NameRule {
  std::vector<std::string> (*terms)(std::string_view) = &lexical::name_terms;
  bool (*weighs_double)(std::string_view) = &lexical::looks_like_code;
};
// The file store's rule: whole symbol-like words, and identifier-shaped
// words count as code too.
inline NameRule file_store_names() { return NameRule{&query_names, &has_code_term}; }

// The search: the store's rankings for the candidates, the reader's graph
// for the widening and the related nodes.
Result<SearchAnswer> run(graph_store::GraphStore& store, GraphReader& reader, const SearchRequest& req,
                         const std::optional<VectorIn>& vec, const NameRule& names = {});

}  // namespace rez::search

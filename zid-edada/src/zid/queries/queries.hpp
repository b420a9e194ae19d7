#pragma once
// The structured queries' request (QueryReq), answer parts (EdgeStep,
// QueryLimits), error value, and the fetches of live nodes and edges they
// share. Lists reach SQL as one JSON array read with json_each.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/sqlite/sqlite.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::queries {

struct QueryReq {
  std::string name;
  std::optional<std::string> id;
  std::vector<std::string> ids;
  std::optional<std::string> from, to, dir;
  std::vector<std::string> rels, kinds, status;
  std::optional<std::uint32_t> depth;
  std::optional<std::uint64_t> limit;
  bool include_inferred = false, include_ambiguous = false;
  std::optional<std::string> pattern;
  static const json::Record<QueryReq>& json_record();
};

struct EdgeStep {
  std::string rel, src, dst;
  bool outgoing = true;
  double weight = 1.0;
  json::Object props;
  std::string source;
  std::optional<std::string> created_by, via;
  static const json::Record<EdgeStep>& json_record();
};

struct QueryLimits {
  std::uint32_t depth = 0, max_depth = 32;
  std::uint64_t limit = 0;
  std::vector<std::string> hit;
  static const json::Record<QueryLimits>& json_record();
};

struct QueryError {
  enum class Kind { BadRequest, UnknownNode, Internal, BadPattern };
  Kind kind = Kind::Internal;
  std::string message;
  int status() const { return kind == Kind::UnknownNode ? 404 : kind == Kind::Internal ? 500 : 400; }
  std::string_view code() const;
};

struct QueryHit {
  model::NodeRow node;
  std::uint32_t depth = 0;
  std::optional<std::string> from;
  std::vector<EdgeStep> edges;
  static const json::Record<QueryHit>& json_record();
};

struct PathStep {
  model::NodeRow node;
  std::optional<EdgeStep> edge;
  static const json::Record<PathStep>& json_record();
};

struct QueryAnswer {
  std::string query;
  std::vector<std::string> seeds, missing;
  std::vector<QueryHit> hits;
  std::optional<std::vector<PathStep>> path;  // left out unless a path answer
  std::optional<bool> found;
  std::uint64_t total = 0;
  bool truncated = false;
  QueryLimits limits;
  static const json::Record<QueryAnswer>& json_record();
};

// The seven named questions: neighbours, walk, path, impact, subtree,
// orphans, unfinished_under. `valve` bounds the rows of the walk.
Result<QueryAnswer, QueryError> run_named(sqlite_store::GraphStore& s, const QueryReq& req, std::uint64_t valve);

// src U+001E rel U+001E dst.
std::string edge_step_key(std::string_view src, std::string_view rel, std::string_view dst);
// A list as the JSON array text a statement reads with json_each.
std::string json_list(const std::vector<std::string>& items);

Result<std::map<std::string, model::NodeRow>> nodes_by_ids(sqlite::Conn& c,
                                                                        const std::vector<std::string>& ids);
// The live nodes of ids, each at its id's place (empty where the id names
// no live node): a caller that numbers its ids reads them back by number.
Result<std::vector<std::optional<model::NodeRow>>> nodes_in_order(sqlite::Conn& c,
                                                                  const std::vector<std::string_view>& ids);
// Live edges between live nodes, by edge key, each with outgoing true. With
// ends_live the caller has read every key's two ends as live nodes already
// (under the same lock), so their rows are not read again.
Result<std::map<std::string, EdgeStep>> edges_by_keys(sqlite::Conn& c, const std::vector<std::string>& keys,
                                                      bool ends_live = false);
// One edge's ends and relation, as edges_in_order reads it.
struct EdgeEnds {
  std::string_view src, rel, dst;
};
// edges_by_keys by ends: each live edge at its ends' place (empty where
// there is none), outgoing true.
Result<std::vector<std::optional<EdgeStep>>> edges_in_order(sqlite::Conn& c, const std::vector<EdgeEnds>& ends,
                                                            bool ends_live = false);

}  // namespace rez::queries

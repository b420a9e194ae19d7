#pragma once
// Read-only openCypher over a project's graph mirror in Postgres (Apache
// AGE): the light scan of a query's top-level words that refuses writes,
// names the result columns and caps the rows; the SQL that carries the
// query dollar-quoted under a random tag; the mirror's graph and label
// names; and the reading of a result value back as JSON.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::graph_store {
class GraphStore;
}
namespace rez::db {
struct Param;
}

namespace rez::age {

struct CypherWord {
  std::string text;  // ASCII letters upper-cased
  std::size_t start = 0, end = 0;  // in characters
  bool after_dot = false;
};
std::vector<CypherWord> scan_words(std::string_view text);

std::string identifier_part(std::string_view text, std::size_t max_bytes);
std::string graph_name(std::string_view project_id);
std::string label_name(std::string_view name);
std::string safety_tag();
bool has_limit(std::string_view query);
std::string cap_limit(std::string_view query);
std::string column_name(std::string_view piece);

inline constexpr std::uint64_t kMaxRows = 500;
inline constexpr const char* kNeedsAge = "Cypher needs the next database with Apache AGE \u2014 Settings \u2192 Database.";

// What a query becomes before it runs.
struct Plan {
  std::string graph;
  std::string sql;
  std::vector<std::string> columns;
  bool appended_limit = false;
  std::uint64_t limit = 0;  // the limit appended (or that would be)
};
// Steps 2 to 14 of a run: the checks, the columns, the limit and the SQL.
Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit,
                               const std::string& tag);
Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit);

namespace agtype {
// Whether a Postgres type is the extension's: its name is exactly "agtype",
// whatever schema holds it.
inline bool accepts(std::string_view type_name) { return type_name == "agtype"; }
}  // namespace agtype

// One value of an "agtype" column as text. The extension's binary form
// may begin with its format version, the byte 1, which is dropped; the rest
// must be UTF-8. Only a column whose type is "agtype" is read this way.
struct AgOut {
  std::string text;
  static bool accepts(std::string_view column_type) { return agtype::accepts(column_type); }
  static Result<AgOut> from_database(std::string_view raw);
};

// A text sent as an "agtype" parameter, in the extension's binary form: the
// format version, the byte 1, then the text. The parameter is sent only
// when the statement's type for it is agtype; any other is the database
// client's wrong-type error naming that type and kg::age::AgIn.
struct AgIn {
  std::string text;
  static constexpr std::string_view kTypeName = "kg::age::AgIn";
  static bool accepts(std::string_view param_type) { return agtype::accepts(param_type); }
  db::Param param() const;
};

Result<json::Value> value_to_json(std::string_view value);
// The values a mirror write's CREATE returned, each read back with
// value_to_json: how many there were, or mirror_failure's sentence for the
// step with the first that does not read.
Result<std::uint64_t> read_back(std::string_view step, const std::vector<std::string>& values);
void collect_strings(const json::Value& v, std::set<std::string>& out);

// The graph store as the mirror reads it: nodes by id, and the whole
// snapshot (nodes, edges) as JSON arrays.
struct GraphReader {
  std::function<Result<json::Array>(const std::set<std::string>& ids)> get_nodes;
  std::function<Result<std::pair<json::Array, json::Array>>()> snapshot;
};

// The reader over a project's graph store (which outlives it).
GraphReader reader_of(graph_store::GraphStore& store);

struct CypherResult {
  std::vector<std::string> columns;
  std::vector<std::vector<json::Value>> rows;
  json::Array nodes, edges;
  std::uint64_t took_ms = 0;
  bool truncated = false;
};
json::Value to_json(const CypherResult& r);

struct MirrorBuildStats {
  std::uint64_t vertices = 0, edges = 0, ms = 0;
};
json::Value to_json(const MirrorBuildStats& s);

// Whether the connected database can run Cypher (a pool and AGE loaded).
bool graph_store_handle();

// The sentence of a failed step of the database's side: "age: {step}:
// {cause}" (the session setup, looking up, dropping or creating the graph,
// a vertex, an edge, the commit).
std::string mirror_failure(std::string_view step, std::string_view cause);

// Runs the SQL in a READ ONLY transaction that is always rolled back, with
// a 5 s statement timeout; the values of each row as text. A failed setup
// is "age: session setup: ...", a failed query "Cypher query failed: ...".
Result<std::vector<std::vector<std::string>>> run_query(const std::string& sql, std::size_t columns);
// Replaces the project's mirror graph with the nodes and edges; the number
// of edges made. Its failures are mirror_failure's sentences, besides the
// database's own refusals (none connected, a migration under way).
Result<std::uint64_t> write_mirror(const std::string& graph, const json::Array& nodes,
                                                const json::Array& edges);

Result<CypherResult> cypher(std::string_view project_id, std::string_view query, std::uint64_t limit,
                                         const GraphReader& graph);
Result<MirrorBuildStats> rebuild(std::string_view project_id, const GraphReader& graph);

}  // namespace rez::age

// The mirror's side in the connected database: the read-only run, the
// mirror write, and the two operations over a project's graph store.
#include <chrono>

#include "base/json/write.hpp"
#include "kg/age/age.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::age {

namespace {

using db::CachedClient;
using db::Param;

// Uses the steady clock, so a change of the system time cannot make it negative. Part of a
// millisecond is cut off: 0.9 ms gives 0.
std::uint64_t ms_since_db(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// SET LOCAL lasts only to the end of the transaction, so this has to follow a BEGIN in the same
// batch, as both users do. A pooled connection then goes back with its own search path.
const char* kSessionDb = "LOAD 'age'; SET LOCAL search_path = ag_catalog, \"$user\", public;";

// A missing key and a value that is not a string both give the empty string, so callers cannot
// tell them apart.
std::string text_of_db(const json::Value& node, const char* key) {
  const auto* v = node.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// An edge's relation: the store's `rel`, else what an older form named it.
std::string relation_of_db(const json::Value& edge) {
  // The first name with a non-empty string wins: {"rel": "", "kind": "blocks"} gives "blocks".
  // With none, the result is empty and label_name turns it into "k_".
  for (const char* key : {"rel", "kind", "relation"})
    if (auto r = text_of_db(edge, key); !r.empty()) return r;
  return {};
}

// The first column of every row a CREATE returned, as text.
template <class Rows>
Result<std::vector<std::string>> returned(const Rows& rows) {
  // Rows whose first column is null are skipped, so the result may be shorter than the row count,
  // or empty. A value that cannot be read fails the whole call.
  std::vector<std::string> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto v = rows.opt_text_any(i, 0);
    if (!v) return fail(v.error().message);
    if (!*v) continue;
    auto value = AgOut::from_database(**v);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(value->text));
  }
  return out;
}

// Lives as long as the program, because each parameter made from an AgIn keeps a pointer to it.
const db::ParamType kAgInType{AgIn::kTypeName, &AgIn::accepts};

}  // namespace

db::Param AgIn::param() const {
  db::Param p;
  // The binary form is the version byte 1 and then the text, the same byte AgOut drops on reading.
  // It is valid only together with the binary flag below.
  p.value = "\x01" + text;
  p.binary = true;
  p.typed = &kAgInType;
  return p;
}

// The pool is checked first, so without a connection the answer is false and the second check is
// not made.
bool graph_store_handle() { return db::pool_present() && db::age_available(); }

// Runs one statement in a read-only transaction that is rolled back on success and failure alike.
// `columns` must be the number of columns the SQL declares, since each row is read by position up
// to it.
Result<std::vector<std::vector<std::string>>> run_query(const std::string& sql, std::size_t columns) {
  using Rows = std::vector<std::vector<std::string>>;
  auto r = db::guarded<Rows>([&](CachedClient& c) -> Result<Rows> {
    // READ ONLY makes Postgres itself refuse writes, beneath the planner's check of words. The
    // timeout is local to the transaction, so it does not stay on the pooled connection.
    if (auto b = c.batch(std::string("BEGIN READ ONLY; SET LOCAL statement_timeout = '5s'; ") + kSessionDb); !b) {
      (void)c.batch("ROLLBACK");
      return fail(mirror_failure("session setup", db::error_text(b.error())));
    }
    // The result is kept and the rollback sent before it is looked at, so each return below leaves
    // the connection outside a transaction.
    auto rows = c.query_once(sql);
    (void)c.batch("ROLLBACK");
    if (!rows) return fail("Cypher query failed: " + db::error_text(rows.error()));
    Rows out;
    for (int i = 0; i < rows->size(); ++i) {
      std::vector<std::string> row;
      for (std::size_t k = 0; k < columns; ++k) {
        // Every result column is declared agtype by the query's plan.
        auto v = rows->opt_text_any(i, static_cast<int>(k));
        if (!v) return fail("Cypher query failed: " + v.error().message);
        if (!*v) {
          // A database null becomes the JSON word, so value_to_json can read it like any other
          // value.
          row.push_back("null");
          continue;
        }
        auto value = AgOut::from_database(**v);
        if (!value) return fail("Cypher query failed: " + value.error().message);
        row.push_back(std::move(value->text));
      }
      out.push_back(std::move(row));
    }
    return out;
  });
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// Drops and rebuilds the graph in one transaction, so a failure at any step leaves the former
// graph in place. Vertices go in before edges, because each edge finds its ends by id among them.
// Returns the number of edges made, which can differ from the number given.
Result<std::uint64_t> write_mirror(const std::string& graph, const json::Array& nodes,
                                                const json::Array& edges) {
  auto r = db::guarded<std::uint64_t>([&](CachedClient& c) -> Result<std::uint64_t> {
    // Every failure rolls the mirror's transaction back and says which step
    // it was.
    auto fail_db = [&](std::string step, const db::PgError& e) -> Result<std::uint64_t> {
      (void)c.batch("ROLLBACK");
      return fail(mirror_failure(step, db::error_text(e)));
    };
    auto rolled_back = [&](const std::string& step, const std::string& cause) -> Result<std::uint64_t> {
      (void)c.batch("ROLLBACK");
      return fail(mirror_failure(step, cause));
    };
    auto rolled_back_whole = [&](const std::string& sentence) -> Result<std::uint64_t> {
      (void)c.batch("ROLLBACK");
      // For a sentence from read_back, which already names the step; passing it through
      // mirror_failure would name it twice.
      return fail(sentence);
    };
    if (auto b = c.batch(std::string("BEGIN; ") + kSessionDb); !b) return fail_db("session setup", b.error());
    // Only a graph that exists is dropped; a project's first build goes straight to creating it.
    auto had = c.query_opt_once("select 1 from ag_catalog.ag_graph where name = $1", {Param::text(graph)});
    if (!had) return fail_db("looking up the graph '" + graph + "'", had.error());
    if (*had) {
      if (auto d = c.query_once("select ag_catalog.drop_graph($1, true)", {Param::text(graph)}); !d)
        return fail_db("dropping the graph '" + graph + "'", d.error());
    }
    if (auto g = c.query_once("select ag_catalog.create_graph($1)", {Param::text(graph)}); !g)
      return fail_db("creating the graph '" + graph + "'", g.error());
    // One tag serves every statement: the quoted text holds only fixed Cypher and label names,
    // while the nodes' and edges' values travel as a parameter.
    const std::string tag = safety_tag();
    for (const auto& n : nodes) {
      // Graph and label names cannot be parameters, so they are pasted into the text. The label
      // goes through label_name here; the graph name must come from graph_name already.
      const std::string sql = "select * from cypher('" + graph + "', $" + tag + "$ CREATE (v:" +
                              label_name(text_of_db(n, "kind")) + ") SET v = $props $" + tag +
                              "$, $1::ag_catalog.agtype) as (v ag_catalog.agtype)";
      // Cypher's $props is looked up as a key of the parameter map, so the node is wrapped as
      // {"props": node}.
      json::Object props;
      props.push_back("props", n);
      const std::string step = "the vertex '" + text_of_db(n, "id") + "'";
      auto q = c.query_once(sql, {Param::text(json::write(json::Value(std::move(props))))});
      if (!q) return fail_db(step, q.error());
      auto values = returned(*q);
      if (!values) return rolled_back(step, values.error().message);
      if (auto read = read_back(step, *values); !read) return rolled_back_whole(read.error().message);
    }
    std::uint64_t made = 0;
    for (const auto& e : edges) {
      // If either end is not in the graph, MATCH finds nothing, no edge is made and no row comes
      // back. The edge then adds 0 to the count and the build goes on.
      const std::string sql = "select * from cypher('" + graph + "', $" + tag +
                              "$ MATCH (a {id: $from}), (b {id: $to}) CREATE (a)-[r:" +
                              label_name(relation_of_db(e)) +
                              "]->(b) RETURN r $" + tag + "$, $1::ag_catalog.agtype) as (r ag_catalog.agtype)";
      json::Object params;
      params.push_back("from", text_of_db(e, "from"));
      params.push_back("to", text_of_db(e, "to"));
      const std::string step = "the edge '" + text_of_db(e, "from") + "' -> '" + text_of_db(e, "to") + "'";
      auto q = c.query_once(sql, {Param::text(json::write(json::Value(std::move(params))))});
      if (!q) return fail_db(step, q.error());
      auto values = returned(*q);
      if (!values) return rolled_back(step, values.error().message);
      auto read = read_back(step, *values);
      if (!read) return rolled_back_whole(read.error().message);
      made += *read;
    }
    // Up to here other sessions still see the former graph.
    if (auto b = c.batch("COMMIT"); !b) return fail_db("commit", b.error());
    return made;
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

// Checks for the database, plans, runs, and then looks up in the project's store the nodes the
// result mentions. The first failure ends the call, and a refused query never reaches the
// database.
Result<CypherResult> cypher(std::string_view project_id, std::string_view query, std::uint64_t limit,
                                         const GraphReader& graph) {
  if (!graph_store_handle()) return fail((kNeedsAge));
  auto p = plan(project_id, query, limit);
  if (!p) return std::unexpected(p.error());
  const auto t0 = std::chrono::steady_clock::now();
  auto rows = run_query(p->sql, p->columns.size());
  CypherResult r;
  // Covers the database run alone, not the reading of values or the store.
  r.took_ms = ms_since_db(t0);
  if (!rows) return std::unexpected(rows.error());
  r.columns = p->columns;
  std::set<std::string> ids;
  for (const auto& row : *rows) {
    std::vector<json::Value> vals;
    for (const auto& v : row) {
      auto j = value_to_json(v);
      if (!j) return std::unexpected(j.error());
      // Takes in every string, titles and labels included; get_nodes then keeps those that are ids
      // of nodes.
      collect_strings(*j, ids);
      vals.push_back(std::move(*j));
    }
    r.rows.push_back(std::move(vals));
  }
  // A result of numbers only, such as a count, needs no reading of the store.
  if (!ids.empty()) {
    auto nodes = graph.get_nodes(ids);
    if (!nodes) return std::unexpected(nodes.error());
    auto snap = graph.snapshot();
    if (!snap) return std::unexpected(snap.error());
    std::set<std::string> kept;
    for (const auto& n : *nodes) kept.insert(text_of_db(n, "id"));
    // An edge is added only when both its ends are among the nodes found: with a and b found, a ->
    // b is kept and a -> c is not.
    for (const auto& e : snap->second)
      if (kept.count(text_of_db(e, "from")) && kept.count(text_of_db(e, "to"))) r.edges.push_back(e);
    r.nodes = std::move(*nodes);
  }
  // True when the appended limit was reached, so exactly 20 rows under an appended 20 count as cut
  // even if no more exist. A limit written in the query never sets it.
  r.truncated = p->appended_limit && r.rows.size() >= p->limit;
  return r;
}

// The vertex count is what the snapshot held, the edge count what the database made, so fewer
// edges than the store has means some had an end missing. The time includes reading the snapshot.
Result<MirrorBuildStats> rebuild(std::string_view project_id, const GraphReader& graph) {
  const auto t0 = std::chrono::steady_clock::now();
  auto snap = graph.snapshot();
  if (!snap) return std::unexpected(snap.error());
  MirrorBuildStats s;
  s.vertices = snap->first.size();
  auto made = write_mirror(graph_name(project_id), snap->first, snap->second);
  if (!made) return std::unexpected(made.error());
  s.edges = *made;
  s.ms = ms_since_db(t0);
  return s;
}

}  // namespace rez::age

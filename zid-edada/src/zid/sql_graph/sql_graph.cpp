/*
 * Answers graph questions with SQL over the node and edge tables of a GraphStore: a filtered part
 * of the graph, a directed walk, undirected neighbours, live counts and the edges of one node. The
 * traversals share a plan: a recursive query finds the reachable ids with their smallest depth,
 * the ids are ordered and limited, and further queries fetch the edges between them. Lists travel
 * as one JSON parameter read by json_each, and a NULL parameter switches an optional filter off. A
 * failed statement ends the call with an error that names the step.
 */
#include "zid/sql_graph/sql_graph.hpp"

#include <algorithm>
#include <map>

#include <sqlite3.h>

#include "base/json/record.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/queries/queries.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::sql_graph {

using sqlite::Conn;

namespace {
// An edge counts as live unless it is removed or one of its ends is a node marked removed. An end
// with no row in nodes passes this test, unlike the EXISTS tests in subgraph and edges_dir. The
// text calls the table edges, so a query that gives it an alias cannot use it.
constexpr std::string_view kSqlGraphLive =
    "edges.removed = 0 AND NOT EXISTS (SELECT 1 FROM nodes rn WHERE rn.removed = 1 AND (rn.id = edges.src OR rn.id = "
    "edges.dst))";

// An empty set becomes no value, which turns the filter off. An empty JSON list would do the
// opposite and match nothing.
std::optional<std::string> sql_graph_set(const std::set<std::string>& s) {
  if (s.empty()) return std::nullopt;
  return queries::json_list(std::vector<std::string>(s.begin(), s.end()));
}
}  // namespace

// A body without a center asks for the whole scope, one with a center for its surroundings. The
// numbers are taken as given here; subgraph bounds limit and depth when it runs.
const json::Record<SubgraphBody>& SubgraphBody::json_record() {
  static const auto r = json::record<SubgraphBody>(
      "SubgraphBody", json::field("lens", &SubgraphBody::lens).defaults_to("all"),
      json::field("center", &SubgraphBody::center).defaulted(), json::field("depth", &SubgraphBody::depth).defaults_to(1),
      json::field("direction", &SubgraphBody::direction).defaults_to("both"),
      json::field("kinds", &SubgraphBody::kinds).defaulted(), json::field("status", &SubgraphBody::status).defaulted(),
      json::field("source", &SubgraphBody::source).defaulted(),
      json::field("pathPrefix", &SubgraphBody::path_prefix).defaulted(),
      json::field("limit", &SubgraphBody::limit).defaults_to(300));
  return r;
}

// totalNodes is counted before the limit cuts the list, so it can exceed the number of nodes sent
// along.
const json::Record<SubgraphAnswer>& SubgraphAnswer::json_record() {
  static const auto r = json::record<SubgraphAnswer>(
      "SubgraphAnswer", json::field("nodes", &SubgraphAnswer::nodes), json::field("edges", &SubgraphAnswer::edges),
      json::field("truncated", &SubgraphAnswer::truncated), json::field("totalNodes", &SubgraphAnswer::total_nodes));
  return r;
}

// Returns the edges whose two ends are both in ids, ordered by src, rel and dst. It tests the
// removed flag of the edge but not that of the nodes, so the caller has to pass live ids. Leaving
// rels unset means no restriction, while an empty list matches nothing.
Result<std::vector<model::Edge>> edges_among(sqlite::Conn& c, const std::vector<std::string>& ids,
                                             const std::optional<std::vector<std::string>>& rels) {
  auto st = c.prepare(
      "SELECT * FROM edges WHERE removed = 0\nAND src IN (SELECT value FROM json_each(:ids)) AND dst IN (SELECT value FROM "
      "json_each(:ids))\nAND (:rels IS NULL OR rel IN (SELECT value FROM json_each(:rels)))\nORDER BY src, rel, dst");
  if (!st) return fail(sqlite::context_error("edges", st.error().text));
  // :ids stands twice in the text but is one parameter, so a single bind serves both ends.
  st->bind(sqlite3_bind_parameter_index(st->raw(), ":ids"), queries::json_list(ids));
  st->bind(sqlite3_bind_parameter_index(st->raw(), ":rels"),
           rels ? std::optional<std::string>(queries::json_list(*rels)) : std::nullopt);
  std::vector<model::Edge> out;
  for (;;) {
    // The result has two layers: the outer one tells failure from success, the inner one is false
    // once the rows are used up.
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("edges", row.error().text));
    if (!*row) break;
    out.push_back(sqlite_store::edge_answer(sqlite::edge_from_row(*st).edge));
  }
  return out;
}

// Without a center the scope is ranked by number of edges; with one it is explored outward. Both
// paths fill ids in answer order and set total_nodes regardless of the limit, then share the
// loading of nodes and edges at the end.
Result<SubgraphAnswer> subgraph(sqlite_store::GraphStore& s, const SubgraphBody& body) {
  // A null lens leaves lk and lr unset, so the request runs without a lens filter instead of
  // failing.
  const registry::Lens* lens = registry::lens(body.lens);
  // Sorting a copy gives equal filters the same text whatever order they arrived in. An empty list
  // means no filter.
  auto sorted = [](std::vector<std::string> v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    return queries::json_list(v);
  };
  const std::optional<std::string> lk = lens ? sorted(lens->kinds) : std::nullopt;
  const std::optional<std::string> lr = lens ? sorted(lens->rels) : std::nullopt;
  const std::optional<std::string> wk = sorted(body.kinds);
  std::optional<std::string> st_group;
  // A status that names no group leaves st_group unset and so does not filter. A group stands for
  // a list of words, and the SQL lowercases the node's status before looking it up there.
  if (auto g = registry::status_group(body.status)) {
    const registry::StatusVocab& v = registry::get().status;
    st_group = sorted(*g == registry::StatusGroup::Done ? v.done : *g == registry::StatusGroup::Pending ? v.pending : v.closed);
  }
  std::vector<std::string> sources;
  for (const std::string& src : body.source) sources.push_back(provenance::normalize_actor(src));
  const std::optional<std::string> ws = sorted(sources);
  // A limit of 0 becomes 1, and 5000 becomes 1500.
  const std::uint64_t limit = std::clamp<std::uint64_t>(body.limit, 1, 1500);
  // Condition on a node aliased n, shared by the three statements below. The path prefix is
  // compared with substr and not LIKE, so % and _ are ordinary characters: for src/ the first four
  // characters of src/a.ts are taken, and they match. A node without a text path counts as having
  // an empty one, which only an empty prefix matches.
  const std::string scope =
      "(:lk IS NULL OR n.kind IN (SELECT value FROM json_each(:lk)))\nAND (:wk IS NULL OR n.kind IN (SELECT value FROM "
      "json_each(:wk)))\nAND (:st IS NULL OR lower(coalesce(n.status, '')) IN (SELECT value FROM json_each(:st)))\nAND "
      "(:ws IS NULL OR n.source IN (SELECT value FROM json_each(:ws)))\nAND (:pp IS NULL OR substr(CASE WHEN "
      "json_type(n.locator, '$.path') = 'text' THEN json_extract(n.locator, '$.path') ELSE '' END, 1, length(:pp)) = :pp)";
  // Binding goes by name because the statements differ: the count has neither :limit nor :lr, the
  // ranking has :limit, the recursive one has :lr. SQLite gives index 0 for a name that is not in
  // the text, which is why those two are tested first.
  auto bind_scope = [&](store::store_db::Stmt& st) {
    auto at = [&](const char* name) { return sqlite3_bind_parameter_index(st.raw(), name); };
    st.bind(at(":lk"), lk).bind(at(":wk"), wk).bind(at(":st"), st_group).bind(at(":ws"), ws).bind(at(":pp"), body.path_prefix);
    if (int i = at(":limit"); i > 0) st.bind(i, static_cast<std::int64_t>(limit));
    if (int i = at(":lr"); i > 0) st.bind(i, lr);
  };
  return s.with_conn([&](Conn& c) -> Result<SubgraphAnswer> {
    SubgraphAnswer ans;
    std::vector<std::string> ids;
    bool valve = false;
    auto fail_here = [](const store::store_db::StoreDbError& e) { return fail(sqlite::context_error("subgraph", e.text)); };
    if (!body.center) {
      auto total = c.prepare("SELECT count(*) FROM nodes n WHERE n.removed = 0 AND " + scope);
      if (!total) return fail_here(total.error());
      bind_scope(*total);
      auto row = total->step();
      if (!row) return fail_here(row.error());
      ans.total_nodes = static_cast<std::uint64_t>(total->int64(0));
      const std::string live =
          "e.removed = 0 AND EXISTS (SELECT 1 FROM nodes s WHERE s.id = e.src AND s.removed = 0) AND EXISTS (SELECT 1 "
          "FROM nodes t WHERE t.id = e.dst AND t.removed = 0)";
      // UNION ALL keeps a row for either end of an edge, so the group size is the degree: a->b and
      // a->c give a 2, b 1 and c 1, where plain UNION would collapse the two rows of a. Nodes
      // without edges have no row in d and count as 0; ties go by id. The degree ignores the lens
      // and the other filters.
      auto st = c.prepare("SELECT n.id FROM nodes n\nLEFT JOIN (SELECT id, count(*) AS deg FROM (\nSELECT e.src AS id FROM "
                          "edges e WHERE " + live + "\nUNION ALL\nSELECT e.dst FROM edges e WHERE " + live +
                          "\n) GROUP BY id) d ON d.id = n.id\nWHERE n.removed = 0 AND " + scope +
                          "\nORDER BY coalesce(d.deg, 0) DESC, n.id LIMIT :limit");
      if (!st) return fail_here(st.error());
      bind_scope(*st);
      for (;;) {
        auto r = st->step();
        if (!r) return fail_here(r.error());
        if (!*r) break;
        ids.push_back(st->text(0));
      }
    } else {
      // Depth stops at 3, and a depth of 0 leaves the center alone.
      const std::uint8_t depth = std::min<std::uint8_t>(body.depth, 3);
      // Any direction other than in or out follows edges both ways.
      const bool wo = body.direction != "in", wi = body.direction != "out";
      // UNION drops repeated (id, depth) pairs, but a cycle returns with a greater depth, so the
      // depth test is what ends the recursion and MIN(depth) gives the shortest distance. The
      // scope applies to nodes being stepped onto: the center is kept even if it does not match,
      // and a node that fails is not walked through. A missing or removed center gives an empty
      // answer. Ordering by depth makes the limit keep the nearest nodes.
      auto st = c.prepare(
          "WITH RECURSIVE reach(id, depth) AS (\nSELECT n.id, 0 FROM nodes n WHERE n.id = :center AND n.removed = 0\nUNION\n"
          "SELECT n.id, r.depth + 1\nFROM reach r\nJOIN edges e ON ((e.src = r.id AND :wo = 1) OR (e.dst = r.id AND :wi = "
          "1))\nJOIN nodes n ON n.id = CASE WHEN e.src = r.id AND :wo = 1 THEN e.dst ELSE e.src END\nWHERE r.depth < :depth "
          "AND e.removed = 0 AND n.removed = 0\nAND (:lr IS NULL OR e.rel IN (SELECT value FROM json_each(:lr)))\nAND " +
          scope + "\nLIMIT :valve\n)\nSELECT id, MIN(depth) AS d, COUNT(*) AS n FROM reach GROUP BY id ORDER BY d, id");
      if (!st) return fail_here(st.error());
      bind_scope(*st);
      auto at = [&](const char* name) { return sqlite3_bind_parameter_index(st->raw(), name); };
      st->bind(at(":center"), *body.center).bind(at(":wo"), std::int64_t{wo}).bind(at(":wi"), std::int64_t{wi});
      st->bind(at(":depth"), static_cast<std::int64_t>(depth)).bind(at(":valve"), std::int64_t{500000});
      std::int64_t produced = 0;
      for (;;) {
        auto r = st->step();
        if (!r) return fail_here(r.error());
        if (!*r) break;
        ++ans.total_nodes;
        // Adds up the pairs the recursion made: a node found at depths 1 and 3 adds 2 here but 1
        // to total_nodes. Reaching the :valve value means the LIMIT may have stopped the
        // recursion, and then total_nodes may be too low. The loop goes on past the limit so that
        // the count covers the remaining rows.
        produced += st->int64(2);
        if (ids.size() < limit) ids.push_back(st->text(0));
      }
      valve = produced >= 500000;
    }
    auto nodes = queries::nodes_by_ids(c, ids);
    if (!nodes) return fail(nodes.error().message);
    std::vector<std::string> answered;
    // The loaded nodes are looked up by id, so going through ids restores the ranking. An id
    // without a node stays out of answered too, which keeps edges from pointing at nodes the
    // answer lacks.
    for (const std::string& id : ids)
      if (auto it = nodes->find(id); it != nodes->end()) {
        ans.nodes.push_back(it->second);
        answered.push_back(id);
      }
    // An empty relation list in a lens means no restriction; handed on as it is, edges_among would
    // return no edges.
    std::optional<std::vector<std::string>> lens_rels;
    if (lens && !lens->rels.empty()) lens_rels = lens->rels;
    auto edges = edges_among(c, answered, lens_rels);
    if (!edges) return fail(edges.error().message);
    ans.edges = std::move(*edges);
    ans.truncated = limit < ans.total_nodes || valve;
    return ans;
  });
}

// rel, confidence and via describe a single edge into the node, chosen by walk when several arrive
// at the same depth.
const json::Record<WalkHit>& WalkHit::json_record() {
  static const auto r = json::record<WalkHit>("WalkHit", json::field("node", &WalkHit::node), json::field("rel", &WalkHit::rel),
                                              json::field("depth", &WalkHit::depth),
                                              json::field("confidence", &WalkHit::confidence),
                                              json::field("via", &WalkHit::via));
  return r;
}

const json::Record<WalkAnswer>& WalkAnswer::json_record() {
  static const auto r = json::record<WalkAnswer>("WalkAnswer", json::field("hits", &WalkAnswer::hits),
                                                 json::field("omittedAmbiguous", &WalkAnswer::omitted_ambiguous),
                                                 json::field("truncated", &WalkAnswer::truncated));
  return r;
}

// Follows edges from the seeds in one direction and reports the nodes reached, with the edge that
// led there. The first query finds depths, the second picks that edge, the third counts what was
// left out as ambiguous. Empty rels match no edge, unlike an empty filter in neighbors, and seeds
// are not reported as hits.
Result<WalkAnswer> walk(sqlite_store::GraphStore& s, const std::vector<std::string>& seeds, bool out,
                        const std::set<std::string>& rels, std::optional<std::uint8_t> depth, std::uint64_t cap,
                        bool include_inferred, bool include_ambiguous) {
  WalkAnswer ans;
  if (seeds.empty()) return ans;
  // An unset depth becomes 1000 and then 32; 5 stays 5, and 200 becomes 32.
  const std::int64_t m = std::min<std::int64_t>(depth ? *depth : 1000, 32);
  // Column names cannot be bound as parameters, so the direction is written into the SQL text from
  // these literals.
  const std::string near = out ? "src" : "dst", far = out ? "dst" : "src";
  const std::string rels_json = queries::json_list(std::vector<std::string>(rels.begin(), rels.end()));
  const std::string seeds_json = queries::json_list(seeds);
  return s.with_conn([&](Conn& c) -> Result<WalkAnswer> {
    auto fail_here = [](const store::store_db::StoreDbError& e) { return fail(sqlite::context_error("walk", e.text)); };
    // Seeds are barred as targets, so they stay at depth 0. Unless include_inferred is set, an
    // inferred edge may be the first step from a seed but not a later one: seed to x is followed,
    // x to y is not. Because these tests sit inside the recursion, what lies behind a refused edge
    // is lost too, unless another path leads to it.
    auto st = c.prepare(
        "WITH RECURSIVE\nseeds(id) AS (SELECT value FROM json_each(:seeds)),\nreach(id, depth) AS (\nSELECT n.id, 0 FROM "
        "nodes n WHERE n.removed = 0 AND n.id IN (SELECT id FROM seeds)\nUNION\nSELECT n.id, r.depth + 1\nFROM reach r\n"
        "JOIN edges e ON e." + near + " = r.id\nJOIN nodes n ON n.id = e." + far +
        "\nWHERE r.depth < :maxd AND e.removed = 0 AND n.removed = 0\nAND e.rel IN (SELECT value FROM json_each(:rels))\n"
        "AND n.id NOT IN (SELECT id FROM seeds)\nAND (:amb = 1 OR coalesce(json_type(e.props, '$.ambiguous'), '') != "
        "'true')\nAND (:inf = 1 OR r.depth = 0\nOR coalesce(CASE WHEN json_type(e.props, '$.confidence') = 'text' THEN "
        "json_extract(e.props, '$.confidence') END, '') != 'inferred')\nLIMIT :valve\n)\nSELECT id, MIN(depth), COUNT(*) "
        "FROM reach GROUP BY id");
    if (!st) return fail_here(st.error());
    auto at = [&](const char* name) { return sqlite3_bind_parameter_index(st->raw(), name); };
    st->bind(at(":seeds"), seeds_json).bind(at(":maxd"), m).bind(at(":rels"), rels_json);
    st->bind(at(":amb"), std::int64_t{include_ambiguous}).bind(at(":inf"), std::int64_t{include_inferred});
    st->bind(at(":valve"), std::int64_t{500000});
    std::map<std::string, std::int64_t> reached;
    std::int64_t rows = 0;
    for (;;) {
      auto r = st->step();
      if (!r) return fail_here(r.error());
      if (!*r) break;
      reached[st->text(0)] = st->int64(1);
      rows += st->int64(2);
    }
    std::vector<std::string> ids;
    for (const auto& [id, _] : reached) ids.push_back(id);
    const std::set<std::string> seed_set(seeds.begin(), seeds.end());
    std::map<std::string, WalkHit> hits;
    // json_type yields 'true' for a JSON true and 'text' for a string, so a string "true" does not
    // mark an edge as ambiguous.
    auto he = c.prepare("SELECT e." + near + ", e." + far +
                        ", e.rel,\nCASE WHEN json_type(e.props, '$.confidence') = 'text' THEN json_extract(e.props, "
                        "'$.confidence') END,\ncoalesce(json_type(e.props, '$.ambiguous'), '') = 'true'\nFROM edges e\n"
                        "WHERE e.removed = 0 AND e.rel IN (SELECT value FROM json_each(:rels))\nAND e." + near +
                        " IN (SELECT value FROM json_each(:ids)) AND e." + far + " IN (SELECT value FROM json_each(:ids))");
    if (!he) return fail_here(he.error());
    he->bind(sqlite3_bind_parameter_index(he->raw(), ":rels"), rels_json);
    he->bind(sqlite3_bind_parameter_index(he->raw(), ":ids"), queries::json_list(ids));
    for (;;) {
      auto r = he->step();
      if (!r) return fail_here(r.error());
      if (!*r) break;
      const std::string a = he->text(0), b = he->text(1), rel = he->text(2);
      const std::optional<std::string> conf = he->opt_text(3);
      const bool ambiguous = he->int64(4) != 0;
      // Keeps edges that lead one level further by smallest depth. With seed s and edges s->x,
      // s->y and x->y, both x and y have depth 1, so x->y is dropped and y is explained by s. The
      // contains tests come first because operator[] would insert a missing id.
      if (!reached.contains(a) || !reached.contains(b) || reached[b] != reached[a] + 1 || seed_set.contains(b)) continue;
      // These two conditions repeat those of the recursive query and have to change with it;
      // otherwise a hit could name an edge the walk did not follow.
      if (ambiguous && !include_ambiguous) continue;
      if (!include_inferred && reached[a] != 0 && conf == "inferred") continue;
      WalkHit h{{}, rel, static_cast<std::uint8_t>(reached[b]), conf, a};
      auto it = hits.find(b);
      if (it == hits.end()) hits.emplace(b, std::move(h));
      else if (a < it->second.via || (a == it->second.via && rel < it->second.rel)) it->second = std::move(h);
    }
    // Counts distinct nodes one ambiguous step away from a node that the walk could still expand,
    // seeds included; nodes at depth m are not expanded. A node that is a hit by another route is
    // not counted. This runs before cap shortens the list, so a hit cut later is not taken for an
    // omitted one.
    if (!include_ambiguous) {
      std::vector<std::string> frontier;
      for (const auto& [id, d] : reached)
        if (d < m) frontier.push_back(id);
      auto om = c.prepare("SELECT DISTINCT n.id FROM edges e JOIN nodes n ON n.id = e." + far + "\nWHERE e." + near +
                          " IN (SELECT value FROM json_each(:frontier)) AND e.removed = 0 AND n.removed = 0\nAND "
                          "json_type(e.props, '$.ambiguous') = 'true'\nAND e.rel IN (SELECT value FROM json_each(:rels))\n"
                          "AND n.id NOT IN (SELECT value FROM json_each(:seeds))");
      if (!om) return fail_here(om.error());
      om->bind(sqlite3_bind_parameter_index(om->raw(), ":frontier"), queries::json_list(frontier));
      om->bind(sqlite3_bind_parameter_index(om->raw(), ":rels"), rels_json);
      om->bind(sqlite3_bind_parameter_index(om->raw(), ":seeds"), seeds_json);
      for (;;) {
        auto r = om->step();
        if (!r) return fail_here(r.error());
        if (!*r) break;
        if (!hits.contains(om->text(0))) ++ans.omitted_ambiguous;
      }
    }
    std::vector<std::pair<std::string, WalkHit>> ordered(hits.begin(), hits.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) {
      if (x.second.depth != y.second.depth) return x.second.depth < y.second.depth;
      const bool xi = x.second.confidence == "inferred", yi = y.second.confidence == "inferred";
      // At equal depth the hit whose edge is not inferred goes first.
      if (xi != yi) return !xi;
      return x.first < y.first;
    });
    bool deeper = false;
    for (const auto& [_, d] : reached) deeper = deeper || d >= m;
    // Three things mark the answer as cut: the row valve, cap, and the ceiling of 32 steps. The
    // last applies when the depth was unset or above 32 and some node sits at the ceiling; with a
    // depth of 5, m is 5 and stopping there is what was asked for. The size has to be compared
    // before the resize that follows.
    ans.truncated = rows >= 500000 || cap < ordered.size() || (depth.value_or(255) > m && deeper && (!depth || *depth > 32));
    if (ordered.size() > cap) ordered.resize(cap);
    std::vector<std::string> hit_ids;
    for (const auto& [id, _] : ordered) hit_ids.push_back(id);
    auto nodes = queries::nodes_by_ids(c, hit_ids);
    if (!nodes) return fail(nodes.error().message);
    // node was left empty until now, so rows are loaded just for the hits that survive cap.
    for (auto& [id, h] : ordered)
      if (auto it = nodes->find(id); it != nodes->end()) {
        h.node = it->second;
        ans.hits.push_back(std::move(h));
      }
    return ans;
  });
}

// The pair holds live nodes first, then live edges.
Result<std::pair<std::uint64_t, std::uint64_t>> counts(sqlite_store::GraphStore& s) {
  return s.with_conn([&](Conn& c) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
    std::uint64_t out[2] = {0, 0};
    const std::string sqls[2] = {"SELECT count(*) FROM nodes WHERE removed = 0",
                                 "SELECT count(*) FROM edges WHERE " + std::string(kSqlGraphLive)};
    for (int k = 0; k < 2; ++k) {
      auto st = c.prepare(sqls[k]);
      if (!st) return fail(sqlite::context_error("counts", st.error().text));
      auto row = st->step();
      if (!row) return fail(sqlite::context_error("counts", row.error().text));
      out[k] = *row ? static_cast<std::uint64_t>(st->int64(0)) : 0;
    }
    return std::pair{out[0], out[1]};
  });
}

// Lists the edges of one node in one direction, with the node at the other end. Both ends must be
// live, so a removed id gives an empty list. The id is bound, so the text varies with the
// direction alone, which leaves two statements for cached. Outgoing edges are ordered by relation
// first, incoming ones by source node.
Result<std::vector<DirEdge>> edges_dir(sqlite_store::GraphStore& s, std::string_view id, bool out) {
  const std::string sql = std::string("SELECT e.rel, e.") + (out ? "dst" : "src") + ", e.weight FROM edges e\nWHERE e." +
                          (out ? "src" : "dst") +
                          " = ?1 AND e.removed = 0\nAND EXISTS (SELECT 1 FROM nodes s WHERE s.id = e.src AND s.removed = "
                          "0)\nAND EXISTS (SELECT 1 FROM nodes t WHERE t.id = e.dst AND t.removed = 0)\nORDER BY " +
                          (out ? "e.rel, e.dst" : "e.src, e.rel");
  return s.with_conn([&](Conn& c) -> Result<std::vector<DirEdge>> {
    auto st = c.cached(sql);
    if (!st) return fail(sqlite::context_error("edges_dir", st.error().text));
    st->bind(1, id);
    std::vector<DirEdge> edges;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(sqlite::context_error("edges_dir", row.error().text));
      if (!*row) break;
      edges.push_back(DirEdge{st->text(0), st->text(1), static_cast<float>(st->real(2))});
    }
    return edges;
  });
}

// Finds nodes up to depth steps away, whichever way the edges point, then attaches the edges that
// lead one level back toward the seeds. Nearer nodes come first, then smaller ids, before limit
// cuts the list.
Result<std::vector<Neighbour>> neighbors(sqlite_store::GraphStore& s, const std::vector<std::string>& seeds,
                                                      std::uint8_t depth, const NeighbourFilter& filter,
                                                      std::uint64_t limit) {
  if (depth == 0 || seeds.empty() || limit == 0) return std::vector<Neighbour>{};
  std::optional<std::string> status;
  if (filter.status) {
    const registry::StatusVocab& v = registry::get().status;
    const auto& list = *filter.status == registry::StatusGroup::Done      ? v.done
                       : *filter.status == registry::StatusGroup::Pending ? v.pending
                                                                           : v.closed;
    status = sql_graph_set(std::set<std::string>(list.begin(), list.end()));
  }
  return s.with_conn([&](Conn& c) -> Result<std::vector<Neighbour>> {
    // Kind and status are tested inside the recursion, so a node that fails them is not a way
    // through either: with kinds set to task, a task behind a doc is not found unless another path
    // leads to it. The seeds are exempt from both tests.
    auto st = c.prepare(
        "WITH RECURSIVE\n"
        "seeds(id) AS (SELECT value FROM json_each(:seeds)),\n"
        "reach(id, depth) AS (\n"
        "SELECT n.id, 0 FROM nodes n WHERE n.removed = 0 AND n.id IN (SELECT id FROM seeds)\n"
        "UNION\n"
        "SELECT n.id, r.depth + 1\n"
        "FROM reach r\n"
        "JOIN edges e ON (e.src = r.id OR e.dst = r.id)\n"
        "JOIN nodes n ON n.id = CASE WHEN e.src = r.id THEN e.dst ELSE e.src END\n"
        "WHERE r.depth < :depth AND e.removed = 0 AND n.removed = 0\n"
        "AND n.id NOT IN (SELECT id FROM seeds)\n"
        "AND (:rels IS NULL OR e.rel IN (SELECT value FROM json_each(:rels)))\n"
        "AND (:kinds IS NULL OR n.kind IN (SELECT value FROM json_each(:kinds)))\n"
        "AND (:status IS NULL OR lower(coalesce(n.status, '')) IN (SELECT value FROM json_each(:status)))\n"
        "LIMIT :valve\n"
        ")\n"
        "SELECT id, MIN(depth) AS d FROM reach GROUP BY id ORDER BY d, id");
    if (!st) return fail(sqlite::context_error("neighbors", st.error().text));
    sqlite3_stmt* raw = st->raw();
    auto at = [&](const char* name) { return sqlite3_bind_parameter_index(raw, name); };
    st->bind(at(":seeds"), queries::json_list(seeds)).bind(at(":depth"), static_cast<std::int64_t>(depth));
    st->bind(at(":rels"), sql_graph_set(filter.rels)).bind(at(":kinds"), sql_graph_set(filter.kinds));
    st->bind(at(":status"), status).bind(at(":valve"), std::int64_t{500000});
    std::map<std::string, std::int64_t> depth_of;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(sqlite::context_error("neighbors", row.error().text));
      if (!*row) break;
      depth_of[st->text(0)] = st->int64(1);
    }
    std::vector<std::pair<std::int64_t, std::string>> order;
    // Seeds sit in depth_of at depth 0 and are dropped here. The map is sorted by id, so the order
    // by depth has to be rebuilt.
    for (const auto& [id, d] : depth_of)
      if (d >= 1) order.emplace_back(d, id);
    std::sort(order.begin(), order.end());
    if (order.size() > limit) order.resize(limit);
    std::map<std::string, std::size_t> kept;
    std::vector<Neighbour> out;
    for (const auto& [d, id] : order) {
      kept[id] = out.size();
      out.push_back(Neighbour{id, static_cast<std::uint8_t>(d), {}});
    }
    // The seeds belong in this list, since nodes at depth 1 need their edges to a seed. What
    // precedes a kept node is one level nearer and sorts before it, so limit cannot have cut it.
    std::vector<std::string> all;
    for (const auto& [id, _] : depth_of) all.push_back(id);
    auto edges = c.prepare(
        "SELECT src, rel, dst FROM edges WHERE removed = 0 AND src IN (SELECT value FROM json_each(?1)) AND dst IN "
        "(SELECT value FROM json_each(?1)) AND (?2 IS NULL OR rel IN (SELECT value FROM json_each(?2))) ORDER BY src, "
        "rel, dst");
    if (!edges) return fail(sqlite::context_error("edges", edges.error().text));
    edges->bind(1, queries::json_list(all)).bind(2, sql_graph_set(filter.rels));
    for (;;) {
      auto row = edges->step();
      if (!row) return fail(sqlite::context_error("edges", row.error().text));
      if (!*row) break;
      const std::string src = edges->text(0), rel = edges->text(1), dst = edges->text(2);
      // The query returns edges with both ends in depth_of, so these lookups insert nothing.
      const std::int64_t ds = depth_of[src], dd = depth_of[dst];
      // The edge is filed under its farther end, and the flag tells whether it points at that
      // node. For seed s, s->x gives x the entry {rel, s, true}, and y->s gives y {rel, s, false}.
      // An edge between nodes of equal depth is dropped.
      if (dd == ds + 1 && kept.contains(dst)) out[kept[dst]].vias.push_back(ViaEdge{rel, src, true});
      else if (ds == dd + 1 && kept.contains(src)) out[kept[src]].vias.push_back(ViaEdge{rel, dst, false});
    }
    for (Neighbour& n : out)
      std::sort(n.vias.begin(), n.vias.end(), [](const ViaEdge& a, const ViaEdge& b) {
        if (a.other != b.other) return a.other < b.other;
        if (a.out != b.out) return a.out;
        return a.rel < b.rel;
      });
    return out;
  });
}

}  // namespace rez::sql_graph

REZ_JSON_RECORD(rez::sql_graph::SubgraphBody);
REZ_JSON_RECORD(rez::sql_graph::SubgraphAnswer);
REZ_JSON_RECORD(rez::sql_graph::WalkAnswer);

/*
 * Builds the one-object summary of a single graph generation: counts, project facts, busiest
 * nodes, complexity hotspots, layers and tour size. The generation is resolved once and its number
 * is bound as ?1 in the SQL run here, so the figures describe the same generation. Small helpers
 * turn a grouped or single count into JSON-ready values, and the main function gathers their
 * results before it fills the answer. The first failure met ends the call with an error, so a
 * partial summary is not returned.
 */
#include "base/json/value.hpp"
#include "zid/app_graph/app_graph.hpp"

namespace rez::app_graph {

using store::store_db::Stmt;

namespace {

// Column 0 of the query must be the group key and column 1 its count. A query without rows gives
// an empty object, not an error.
Answer<json::Object> overview_counts(Conn& c, std::int64_t g, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, g);
  json::Object out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (!*row) break;
    out.set(st->text(0), json::Value(static_cast<long long>(st->int64(1))));
  }
  return out;
}

// A query that yields no row counts as 0; a failed prepare or step is still an error, so the two
// cases stay distinct.
Answer<long long> overview_one(Conn& c, std::int64_t g, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, g);
  auto row = st->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  return static_cast<long long>(*row ? st->int64(0) : 0);
}

// Adds up the groups of a count object, so {"file": 3, "function": 5} gives 8. A value that cannot
// be read as a 64-bit integer is skipped.
long long overview_sum(const json::Object& o) {
  long long n = 0;
  for (const auto& [_, v] : o) {
    std::int64_t i;
    if (v.get_i64(i)) n += i;
  }
  return n;
}

// The result has these four keys whatever comes in. A value that is not an object makes the lookup
// pointer null, and each key then takes its fallback: {"name": "x"} keeps the name, gets a null
// description and two empty arrays.
json::Value overview_project(const json::Value& p) {
  json::Object o;
  const json::Object* in = p.get_object();
  auto copy = [&](const char* key, json::Value fallback) {
    const json::Value* v = in ? in->find(key) : nullptr;
    o.push_back(key, v ? *v : std::move(fallback));
  };
  copy("name", json::Value());
  copy("description", json::Value());
  copy("languages", json::Value(json::Array()));
  copy("frameworks", json::Value(json::Array()));
  return json::Value(std::move(o));
}

}  // namespace

Answer<json::Value> overview(Conn& c, std::optional<std::int64_t> asked) {
  auto chosen = resolve_generation(c, asked);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  // Without a generation the answer is still a success and carries the same keys as the full one,
  // with zeros, empty containers and nulls. A key added to one branch must be added to the other.
  if (!*chosen) {
    json::Object counts;
    for (const char* k : {"nodes", "edges", "retired"}) counts.push_back(k, json::Value(0));
    for (const char* k : {"byType", "byComplexity", "byLayer", "bySourceProject", "byEdgeType"})
      counts.push_back(k, json::Value(json::Object()));
    counts.push_back("crossProjectEdges", json::Value(0));
    counts.push_back("authored", json::Value(0));
    out.push_back("generation", json::Value());
    out.push_back("counts", json::Value(std::move(counts)));
    out.push_back("project", overview_project(json::Value()));
    for (const char* k : {"mostConnected", "hotspots", "layers"}) out.push_back(k, json::Value(json::Array()));
    for (const char* k : {"flows", "domains", "tourSteps"}) out.push_back(k, json::Value(0));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  auto gen = generation_record(c, g);
  if (!gen) return fail_with(std::move(gen.error()));
  if (!*gen) return fail_with(ApiError::internal("generation row missing"));
  // Ends in GROUP BY so that each query appends its own key. The "1" used below means the first
  // result column, which groups by the coalesced text and puts NULL rows together under '(none)'.
  const std::string live = " FROM app_node WHERE generation = ?1 AND retired = 0 GROUP BY ";
  auto by_type = overview_counts(c, g, "SELECT type, count(*)" + live + "type");
  auto by_complexity = overview_counts(c, g, "SELECT coalesce(complexity, '(none)'), count(*)" + live + "1");
  auto by_layer = overview_counts(c, g, "SELECT coalesce(layer, '(none)'), count(*)" + live + "1");
  auto by_project = overview_counts(c, g, "SELECT coalesce(source_project, '(none)'), count(*)" + live + "1");
  auto by_edge = overview_counts(c, g, "SELECT type, count(*) FROM app_edge WHERE generation = ?1 GROUP BY type");
  // The five results are checked together before any is dereferenced; if several failed, the first
  // in this list is reported.
  for (auto* r : {&by_type, &by_complexity, &by_layer, &by_project, &by_edge})
    if (!*r) return fail_with(std::move(r->error()));
  auto retired = overview_one(c, g, "SELECT count(*) FROM app_node WHERE generation = ?1 AND retired = 1");
  auto authored = overview_one(c, g, "SELECT count(*) FROM app_node WHERE generation = ?1 AND retired = 0 AND source != 'scan'");
  if (!retired) return fail_with(std::move(retired.error()));
  if (!authored) return fail_with(std::move(authored.error()));
  long long cross = 0;
  // With fewer than two project groups the join is skipped and the count stays 0. Nodes without a
  // project form a group too, which agrees with the query: an edge from project 'a' to a node with
  // NULL compares 'a' with '' and counts as crossing.
  if (by_project->size() >= 2) {
    auto n = overview_one(c, g,
                          "SELECT count(*) FROM app_edge e JOIN app_node s ON s.generation = e.generation AND s.id = e.src "
                          "JOIN app_node d ON d.generation = e.generation AND d.id = e.dst\n"
                          "                 WHERE e.generation = ?1 AND coalesce(s.source_project, '') != "
                          "coalesce(d.source_project, '')");
    if (!n) return fail_with(std::move(n.error()));
    cross = *n;
  }
  json::Object counts;
  // The two sums must be taken before the maps they read are moved into the counts further down.
  counts.push_back("nodes", json::Value(overview_sum(*by_type)));
  counts.push_back("edges", json::Value(overview_sum(*by_edge)));
  counts.push_back("retired", json::Value(*retired));
  counts.push_back("authored", json::Value(*authored));
  counts.push_back("byType", json::Value(std::move(*by_type)));
  counts.push_back("byComplexity", json::Value(std::move(*by_complexity)));
  counts.push_back("byLayer", json::Value(std::move(*by_layer)));
  counts.push_back("bySourceProject", json::Value(std::move(*by_project)));
  counts.push_back("byEdgeType", json::Value(std::move(*by_edge)));
  counts.push_back("crossProjectEdges", json::Value(cross));

  json::Array most, hot;
  {
    // UNION ALL keeps both ends of each edge, so a degree is incoming plus outgoing edges and a
    // self-loop adds 2. The inner LIMIT picks the ten ids before the join, and the outer ORDER BY
    // is needed because a join does not promise to keep the inner order.
    auto st = c.prepare(
        "SELECT n.id, n.name, n.type, d.deg FROM (SELECT id, count(*) AS deg FROM (SELECT src AS id FROM app_edge WHERE "
        "generation = ?1 UNION ALL SELECT dst FROM app_edge WHERE generation = ?1) GROUP BY id ORDER BY deg DESC, id "
        "LIMIT 10) d JOIN app_node n ON n.generation = ?1 AND n.id = d.id ORDER BY d.deg DESC, n.id");
    if (!st) return fail_with(ApiError::from_sqlite(st.error()));
    st->bind(1, g);
    for (;;) {
      auto row = st->step();
      if (!row) return fail_with(ApiError::from_sqlite(row.error()));
      if (!*row) break;
      json::Object m;
      m.push_back("id", json::Value(st->text(0)));
      m.push_back("name", json::Value(st->text(1)));
      m.push_back("type", json::Value(st->text(2)));
      m.push_back("degree", json::Value(static_cast<long long>(st->int64(3))));
      most.push_back(json::Value(std::move(m)));
    }
  }
  {
    // Complex nodes come before moderate ones whatever their length; within each the longer line
    // span wins, then the id. A missing line number counts as 0 for the sort only.
    auto st = c.prepare(
        "SELECT id, name, type, file_path, complexity, line_start, line_end FROM app_node WHERE generation = ?1 AND "
        "retired = 0 AND type IN ('file','function') AND complexity IN ('complex','moderate') ORDER BY (complexity = "
        "'complex') DESC, (coalesce(line_end, 0) - coalesce(line_start, 0)) DESC, id LIMIT 10");
    if (!st) return fail_with(ApiError::from_sqlite(st.error()));
    st->bind(1, g);
    for (;;) {
      auto row = st->step();
      if (!row) return fail_with(ApiError::from_sqlite(row.error()));
      if (!*row) break;
      json::Object h;
      h.push_back("id", json::Value(st->text(0)));
      h.push_back("name", json::Value(st->text(1)));
      h.push_back("type", json::Value(st->text(2)));
      h.push_back("filePath", st->is_null(3) ? json::Value() : json::Value(st->text(3)));
      h.push_back("complexity", st->is_null(4) ? json::Value() : json::Value(st->text(4)));
      // Both end lines are included, so 10 to 12 gives 3. If either number is missing the value is
      // null.
      h.push_back("lines", st->is_null(5) || st->is_null(6) ? json::Value()
                                                             : json::Value(static_cast<long long>(st->int64(6) - st->int64(5) + 1)));
      hot.push_back(json::Value(std::move(h)));
    }
  }
  auto layers = layer_list(c, g);
  if (!layers) return fail_with(std::move(layers.error()));
  auto flows = overview_one(c, g, "SELECT count(*) FROM app_node WHERE generation = ?1 AND type = 'flow' AND retired = 0");
  auto domains = overview_one(c, g, "SELECT count(*) FROM app_node WHERE generation = ?1 AND type = 'domain' AND retired = 0");
  auto tour = overview_one(c, g, "SELECT count(*) FROM app_tour WHERE generation = ?1");
  for (auto* r : {&flows, &domains, &tour})
    if (!*r) return fail_with(std::move(r->error()));
  out.push_back("generation", json::to_value(**gen));
  out.push_back("counts", json::Value(std::move(counts)));
  out.push_back("project", overview_project((*gen)->project));
  out.push_back("mostConnected", json::Value(std::move(most)));
  out.push_back("hotspots", json::Value(std::move(hot)));
  out.push_back("layers", std::move(*layers));
  out.push_back("flows", json::Value(*flows));
  out.push_back("domains", json::Value(*domains));
  out.push_back("tourSteps", json::Value(*tour));
  return json::Value(std::move(out));
}

}  // namespace rez::app_graph

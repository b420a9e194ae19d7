#include "zid/sql_graph/sql_graph.hpp"

#include <algorithm>
#include <map>

#include <sqlite3.h>

#include "zid/queries/queries.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::sql_graph {

using sqlite::Conn;

namespace {
constexpr std::string_view kSqlGraphLive =
    "edges.removed = 0 AND NOT EXISTS (SELECT 1 FROM nodes rn WHERE rn.removed = 1 AND (rn.id = edges.src OR rn.id = "
    "edges.dst))";

std::optional<std::string> sql_graph_set(const std::set<std::string>& s) {
  if (s.empty()) return std::nullopt;
  return queries::json_list(std::vector<std::string>(s.begin(), s.end()));
}
}  // namespace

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
      const std::int64_t ds = depth_of[src], dd = depth_of[dst];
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

/*
 * Reads a node's edges with one SQL statement whose text depends on the direction and the number
 * of relations, while the id and the relation names are bound as parameters.
 */
#include "zid/node_edges/node_edges.hpp"

#include "store/db/db.hpp"

namespace rez::node_edges {

Result<std::vector<sqlite::StoredEdge>> neighbours(sqlite::Conn& c, std::string_view id, Dir dir,
                                                   const std::vector<std::string>& rels, std::uint64_t limit) {
  std::string sql = "SELECT * FROM edges WHERE ";
  // AND binds tighter than OR, so without the parentheses the later filters would cover just the
  // dst half.
  sql += dir == Dir::Out ? "src = ?1" : dir == Dir::In ? "dst = ?1" : "(src = ?1 OR dst = ?1)";
  if (!rels.empty()) {
    sql += " AND rel IN (";
    // The id is ?1, so two relations give rel IN (?2, ?3); the bind loop below must keep the same
    // i + 2.
    for (std::size_t i = 0; i < rels.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 2);
    sql += ")";
  }
  // An end hides the edge when its node row is marked removed; an end with no node row does not.
  sql += " AND removed = 0 AND NOT EXISTS (SELECT 1 FROM nodes n WHERE n.removed = 1 AND (n.id = edges.src OR n.id = "
         "edges.dst)) ORDER BY rel, src, dst LIMIT " +
         std::to_string(limit == 0 ? 1 : limit);
  std::vector<sqlite::StoredEdge> out;
  auto st = store::store_db::query(
      c, sql, false,
      [&](store::store_db::Stmt& s) {
        s.bind(1, id);
        for (std::size_t i = 0; i < rels.size(); ++i) s.bind(static_cast<int>(i + 2), rels[i]);
      },
      [&](store::store_db::Stmt& s) { out.push_back(sqlite::edge_from_row(s)); });
  if (!st) return fail(sqlite::context_error("neighbours", sqlite::db_text(st.error())));
  return out;
}

}  // namespace rez::node_edges

#include "storedb/db_client/kg_nodes.hpp"

#include "base/json/record.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::db {

Result<bool> delete_kg_node(CachedClient& c, const std::string& project, const std::string& node) {
  auto gone = c.execute("delete from rez.kg_nodes where project_id = $1 and id = $2",
                        {Param::text(project), Param::text(node)});
  if (!gone) return fail("delete rez.kg_nodes: " + error_text(gone.error()));
  if (*gone == 0) return false;
  auto rows = c.query("select id from rez.kg_chunks where project_id = $1 and node_id = $2",
                      {Param::text(project), Param::text(node)});
  if (!rows) return fail("read rez.kg_chunks: " + error_text(rows.error()));
  std::vector<std::string> chunk_ids;
  for (int i = 0; i < rows->size(); ++i) {
    auto id = rows->text(i, 0);
    if (!id) return fail("read rez.kg_chunks: " + id.error().message);
    chunk_ids.push_back(std::move(*id));
  }
  if (!chunk_ids.empty()) {
    if (auto v = c.execute("delete from rez.kg_vectors where project_id = $1 and chunk_id = any($2)",
                           {Param::text(project), Param::text_array(chunk_ids)});
        !v)
      return fail("delete rez.kg_vectors: " + error_text(v.error()));
    if (auto ch = c.execute("delete from rez.kg_chunks where project_id = $1 and node_id = $2",
                            {Param::text(project), Param::text(node)});
        !ch)
      return fail("delete rez.kg_chunks: " + error_text(ch.error()));
  }
  if (auto e = c.execute("delete from rez.kg_edges where project_id = $1 and (src = $2 or dst = $2)",
                         {Param::text(project), Param::text(node)});
      !e)
    return fail("delete rez.kg_edges: " + error_text(e.error()));
  return true;
}

Result<bool> delete_kg_node_job(const std::string& project, const std::string& node) {
  return guarded<bool>([&](CachedClient& c) { return delete_kg_node(c, project, node); });
}

Result<model::Node> read_stored_node(const json::Value& doc) {
  auto n = json::from_value<model::Node>(doc);
  if (!n) return fail("stored kg node is not readable: " + n.error().message);
  return std::move(*n);
}

std::optional<model::Node> node_or_skip(const json::Value& doc) {
  auto n = read_stored_node(doc);
  if (!n) return std::nullopt;
  return std::move(*n);
}

std::optional<model::Edge> edge_or_skip(const json::Value& doc) {
  auto e = json::from_value<model::Edge>(doc);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::vector<model::Node> readable_nodes(const std::vector<json::Value>& docs) {
  std::vector<model::Node> out;
  for (const auto& d : docs)
    if (auto n = node_or_skip(d)) out.push_back(std::move(*n));
  return out;
}

std::vector<model::Edge> readable_edges(const std::vector<json::Value>& docs) {
  std::vector<model::Edge> out;
  for (const auto& d : docs)
    if (auto e = edge_or_skip(d)) out.push_back(std::move(*e));
  return out;
}

Result<model::Chunk> read_chunk_row(const Rows& rows, int row) {
  model::Chunk c;
  auto id = rows.text(row, 0);
  if (!id) return std::unexpected(id.error());
  auto node = rows.text(row, 1);
  if (!node) return std::unexpected(node.error());
  auto ord = rows.int64(row, 2);
  if (!ord) return std::unexpected(ord.error());
  auto hash = rows.text(row, 3);
  if (!hash) return std::unexpected(hash.error());
  auto body = rows.text(row, 4);
  if (!body) return std::unexpected(body.error());
  auto meta = rows.opt_json(row, 5);
  if (!meta) return std::unexpected(meta.error());
  c.id = std::move(*id);
  c.node_id = std::move(*node);
  c.ord = static_cast<std::uint32_t>(*ord);
  c.hash = std::move(*hash);
  c.text = std::move(*body);
  if (*meta && (*meta)->is_object()) c.meta = (*meta)->as_object();
  return c;
}

}  // namespace rez::db

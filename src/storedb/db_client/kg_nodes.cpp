/*
 * Stores and reads one project's graph nodes, edges, chunks and their vectors in the rez.kg_*
 * tables. The job functions pass a lambda to guarded, which hands it a CachedClient; the lambda
 * runs SQL through small query helpers that put a table prefix on failures and turn rows into
 * strings, JSON documents or chunks. Writing goes through one batch function that opens a
 * transaction, upserts nodes, chunks and edges in that order, then applies the deletions, and
 * rolls back at the first failed step. Chunk hashes link the two sides: a changed hash drops the
 * stored vectors, and the search for chunks without an embedding compares the same hashes. Stored
 * documents stay JSON until a caller converts them, either strictly or by skipping unreadable
 * ones.
 */
#include "storedb/db_client/kg_nodes.hpp"

#include <map>
#include <set>
#include <string_view>

#include "base/json/record.hpp"
#include "zid/lexical/lexical.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::db {

// Deletes the node row first and uses its affected-row count as the existence test: zero answers
// false and leaves the other tables untouched. It issues no begin or commit itself, so when
// write_kg_batch reaches it through remove_nodes, its statements belong to that batch's
// transaction.
Result<bool> delete_kg_node(CachedClient& c, const std::string& project, const std::string& node) {
  auto gone = c.execute("delete from rez.kg_nodes where project_id = $1 and id = $2",
                        {Param::text(project), Param::text(node)});
  if (!gone) return fail("delete rez.kg_nodes: " + error_text(gone.error()));
  if (*gone == 0) return false;
  // The chunk ids have to be read while the chunk rows still exist, because the vector delete
  // below finds its rows by chunk id and not by node.
  auto rows = c.query("select id from rez.kg_chunks where project_id = $1 and node_id = $2",
                      {Param::text(project), Param::text(node)});
  if (!rows) return fail("read rez.kg_chunks: " + error_text(rows.error()));
  std::vector<std::string> chunk_ids;
  for (int i = 0; i < rows->size(); ++i) {
    auto id = rows->text(i, 0);
    if (!id) return fail("read rez.kg_chunks: " + id.error().message);
    chunk_ids.push_back(std::move(*id));
  }
  // A node without chunks skips both deletes. The vector delete names no model, so the vectors of
  // every model go.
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
  // Edges go in both directions, whether the node is their source or their target, so none is left
  // pointing at the removed node. This runs even when the node had no chunks.
  if (auto e = c.execute("delete from rez.kg_edges where project_id = $1 and (src = $2 or dst = $2)",
                         {Param::text(project), Param::text(node)});
      !e)
    return fail("delete rez.kg_edges: " + error_text(e.error()));
  return true;
}

Result<bool> delete_kg_node_job(const std::string& project, const std::string& node) {
  return guarded<bool>([&](CachedClient& c) { return delete_kg_node(c, project, node); });
}

// The strict reading: a document that does not fit model::Node becomes an error that carries the
// parser's message. node_or_skip builds on it and drops that message.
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

// Parses directly instead of through a strict counterpart, since the reason for a failure is
// discarded anyway.
std::optional<model::Edge> edge_or_skip(const json::Value& doc) {
  auto e = json::from_value<model::Edge>(doc);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// Keeps the input order but may return fewer nodes than documents, so positions in the result
// cannot be matched to positions in the input.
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

// Reads by position: id, node_id, ord, hash, body, meta. Each select that feeds it must list its
// columns in exactly this order, which holds for kChunkColumns and for the join in
// kg_chunks_missing_embedding_job. Fields are moved into the chunk only after every column has
// been read, so a failure returns just the error.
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
  // Undoes the signed cast in write_chunks. An ord of 3000000000 is passed to the database as
  // -1294967296, and the conversion back to 32 unsigned bits gives 3000000000 again.
  c.ord = static_cast<std::uint32_t>(*ord);
  c.hash = std::move(*hash);
  c.text = std::move(*body);
  // A null meta, or JSON that is not an object, is no error; the chunk then keeps its default
  // meta.
  if (*meta && (*meta)->is_object()) c.meta = (*meta)->as_object();
  return c;
}

}  // namespace rez::db

namespace rez::db {

namespace {

// The shared start of the chunk selects. Callers append their where clause with a leading space,
// and the column order is the one read_chunk_row expects.
constexpr const char* kChunkColumns = "select id, node_id, ord, hash, body, meta from rez.kg_chunks";

// Reads column 0 of each row. One unreadable value fails the whole list, so a caller gets either
// every row or an error, not a shortened list.
Result<std::vector<std::string>> text_column(const std::string& prefix, const Rows& rows) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto t = rows.text(i, 0);
    if (!t) return fail(prefix + t.error().message);
    out.push_back(std::move(*t));
  }
  return out;
}

// Checks only that column 0 is readable as JSON. Whether a document fits the model is left to the
// caller, which is what lets readable_nodes and readable_edges skip single documents.
Result<std::vector<json::Value>> doc_column(const std::string& prefix, const Rows& rows) {
  std::vector<json::Value> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto d = rows.json(i, 0);
    if (!d) return fail(prefix + d.error().message);
    out.push_back(std::move(*d));
  }
  return out;
}

Result<std::vector<model::Chunk>> chunk_rows(const Rows& rows) {
  std::vector<model::Chunk> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto c = read_chunk_row(rows, i);
    if (!c) return fail("read rez.kg_chunks: " + c.error().message);
    out.push_back(std::move(*c));
  }
  return out;
}

// The same prefix goes on a failed query and on a row that cannot be read, so both name the table
// concerned.
Result<std::vector<std::string>> ids_query(CachedClient& c, const char* prefix, const std::string& sql,
                                           const Params& params) {
  auto rows = c.query(sql, params);
  if (!rows) return fail(prefix + error_text(rows.error()));
  return text_column(prefix, *rows);
}

Result<std::vector<json::Value>> docs_query(CachedClient& c, const char* prefix, const std::string& sql,
                                            const Params& params) {
  auto rows = c.query(sql, params);
  if (!rows) return fail(prefix + error_text(rows.error()));
  return doc_column(prefix, *rows);
}

Result<std::vector<model::Chunk>> chunks_query(CachedClient& c, const std::string& sql, const Params& params) {
  auto rows = c.query(sql, params);
  if (!rows) return fail("read rez.kg_chunks: " + error_text(rows.error()));
  return chunk_rows(*rows);
}

// Joins the tokens of the text with single spaces, for instance two tokens "foo" and "bar" to "foo
// bar". Text without tokens gives an empty string rather than null, which matters to
// kg_lacks_lex_job.
std::string lex_of(std::string_view text) {
  std::string out;
  for (const auto& t : lexical::tokenize(text)) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// Runs one statement of the batch; its failure text carries the prefix.
Status exec_step(CachedClient& c, const char* prefix, const std::string& sql, const Params& params) {
  if (auto r = c.execute(sql, params); !r) return fail(prefix + error_text(r.error()));
  return {};
}

// Upserts by project and node id, so an id listed twice in the batch ends with the later values
// and is counted twice. The whole node is stored as JSON in doc, while the other columns repeat
// single fields so that queries can filter and group on them. In PostgreSQL now() is the
// transaction's start time, so all nodes of one batch get the same updated_at.
Status write_nodes(CachedClient& c, const std::string& project, const model::Batch& b, KgBatchCounts& n) {
  for (const model::Node& node : b.nodes) {
    const json::Value doc = json::to_value(node);
    if (auto s = exec_step(
            c, "write rez.kg_nodes: ",
            "insert into rez.kg_nodes (project_id, id, kind, family, source, status, title, hash, doc, updated_at) "
            "values ($1,$2,$3,$4,$5,$6,$7,$8,$9, now()) on conflict (project_id, id) do update set kind = "
            "excluded.kind, family = excluded.family, source = excluded.source, status = excluded.status, title = "
            "excluded.title, hash = excluded.hash, doc = excluded.doc, updated_at = excluded.updated_at",
            {Param::text(project), Param::text(node.id), Param::text(node.kind), Param::text(node.family),
             Param::text(node.source), node.status ? Param::text(*node.status) : Param::null(),
             Param::text(node.title), Param::text(node.hash), Param::json(doc)});
        !s)
      return s;
    ++n.nodes_upserted;
  }
  return {};
}

// For each node that has chunks in the batch, the batch's list replaces the stored one; a node
// with no chunk in the batch keeps what it has. Say c1, c2 and c3 are stored with hashes h1, h2,
// h3, and the batch brings c1 with h1 and c2 with h9. Then c3 and its vectors are deleted, c2
// loses its vectors, c1 keeps them, and the counts grow by two upserted and one kept.
Status write_chunks(CachedClient& c, const std::string& project, const model::Batch& b, KgBatchCounts& n) {
  // The batch's chunks by their node, batch order kept within a node.
  std::map<std::string_view, std::vector<const model::Chunk*>> groups;
  // The map keys and the pointers refer into b.chunks without copying, so the batch must stay
  // unchanged while the groups are in use.
  for (const model::Chunk& ch : b.chunks) groups[ch.node_id].push_back(&ch);
  for (const auto& [node, group] : groups) {
    auto rows = c.query("select id, hash from rez.kg_chunks where project_id = $1 and node_id = $2",
                        {Param::text(project), Param::text(std::string(node))});
    if (!rows) return fail("read rez.kg_chunks: " + error_text(rows.error()));
    // The hashes as they were before this batch. They must be read before the upsert below, which
    // overwrites them and would make each chunk look unchanged.
    std::map<std::string, std::string, std::less<>> stored;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0);
      auto hash = rows->text(i, 1);
      if (!id) return fail("read rez.kg_chunks: " + id.error().message);
      if (!hash) return fail("read rez.kg_chunks: " + hash.error().message);
      stored.emplace(std::move(*id), std::move(*hash));
    }
    std::set<std::string_view> listed;
    for (const auto* ch : group) listed.insert(ch->id);
    // Stored ids of this node that the batch no longer lists. Chunks of other nodes cannot appear
    // here, because the query was limited to this node.
    std::vector<std::string> stale;
    for (const auto& [id, _] : stored)
      if (!listed.contains(id)) stale.push_back(id);
    if (!stale.empty()) {
      if (auto s = exec_step(c, "delete rez.kg_vectors: ",
                             "delete from rez.kg_vectors where project_id = $1 and chunk_id = any($2)",
                             {Param::text(project), Param::text_array(stale)});
          !s)
        return s;
      if (auto s = exec_step(c, "delete rez.kg_chunks: ", "delete from rez.kg_chunks where project_id = $1 and id = any($2)",
                             {Param::text(project), Param::text_array(stale)});
          !s)
        return s;
    }
    for (const model::Chunk* ch : group) {
      // Only a chunk already stored under this node is compared. A different hash means the text
      // behind the vectors has changed, so they are deleted for every model and the chunk counts
      // as lacking an embedding again.
      if (auto was = stored.find(ch->id); was != stored.end()) {
        if (was->second != ch->hash) {
          if (auto s = exec_step(c, "delete rez.kg_vectors: ",
                                 "delete from rez.kg_vectors where project_id = $1 and chunk_id = $2",
                                 {Param::text(project), Param::text(ch->id)});
              !s)
            return s;
        } else {
          // Counts an unchanged hash; it does not look up whether a vector is actually stored for
          // the chunk.
          ++n.chunks_kept_embedding;
        }
      }
      // Runs for unchanged hashes too, since ord, meta or lex may differ while the hash stays the
      // same. It also fills lex in rows where it was still null.
      if (auto s = exec_step(
              c, "write rez.kg_chunks: ",
              "insert into rez.kg_chunks (project_id, id, node_id, ord, hash, body, meta, lex) values "
              "($1,$2,$3,$4,$5,$6,$7,$8) on conflict (project_id, id) do update set node_id = excluded.node_id, ord "
              "= excluded.ord, hash = excluded.hash, body = excluded.body, meta = excluded.meta, lex = excluded.lex",
              {Param::text(project), Param::text(ch->id), Param::text(ch->node_id),
               Param::int64(static_cast<std::int32_t>(ch->ord)), Param::text(ch->hash), Param::text(ch->text),
               Param::json(json::Value(ch->meta)), Param::text(lex_of(ch->text))});
          !s)
        return s;
      ++n.chunks_upserted;
    }
  }
  return {};
}

// Upserts by project and edge id, with from and to stored as src and dst. The code does not check
// that the two nodes exist.
Status write_edges(CachedClient& c, const std::string& project, const model::Batch& b, KgBatchCounts& n) {
  for (const model::Edge& e : b.edges) {
    if (auto s = exec_step(c, "write rez.kg_edges: ",
                           "insert into rez.kg_edges (project_id, id, src, dst, rel, source, doc) values "
                           "($1,$2,$3,$4,$5,$6,$7) on conflict (project_id, id) do update set src = excluded.src, dst "
                           "= excluded.dst, rel = excluded.rel, source = excluded.source, doc = excluded.doc",
                           {Param::text(project), Param::text(e.id), Param::text(e.from), Param::text(e.to),
                            Param::text(e.rel), Param::text(e.source), Param::json(json::to_value(e))});
        !s)
      return s;
    ++n.edges_upserted;
  }
  return {};
}

// An id that is not stored is passed over without an error and without being counted. Errors are
// handed on unchanged because delete_kg_node has already added the prefix.
Status remove_nodes(CachedClient& c, const std::string& project, const std::vector<std::string>& ids,
                    KgBatchCounts& n) {
  for (const auto& id : ids) {
    auto gone = delete_kg_node(c, project, id);
    if (!gone) return std::unexpected(gone.error());
    if (*gone) ++n.nodes_deleted;
  }
  return {};
}

// Treats the batch as the full content of one source and removes that source's stored nodes and
// edges which the batch does not list. With n1, n2 and n3 stored and n1 and n3 in the batch, n2
// goes. A batch without nodes makes the any() test false for each row, so all nodes of the source
// are removed. The caller must have checked that complete_for_source is set, as it is dereferenced
// at once.
Status complete_source(CachedClient& c, const std::string& project, const model::Batch& b, KgBatchCounts& n) {
  const std::string& source = *b.complete_for_source;
  std::vector<std::string> keep_nodes, keep_edges;
  for (const auto& node : b.nodes) keep_nodes.push_back(node.id);
  for (const auto& e : b.edges) keep_edges.push_back(e.id);
  // The ids are selected first instead of deleting the rows directly, because each node has to go
  // through delete_kg_node to take its chunks, vectors and edges with it.
  auto gone = ids_query(c, "read rez.kg_nodes: ",
                        "select id from rez.kg_nodes where project_id = $1 and source = $2 and not (id = any($3))",
                        {Param::text(project), Param::text(source), Param::text_array(keep_nodes)});
  if (!gone) return std::unexpected(gone.error());
  if (auto s = remove_nodes(c, project, *gone, n); !s) return s;
  // Covers edges between nodes that remain; those touching a removed node are already gone.
  // Deleted edges are not added to the counts.
  return exec_step(c, "delete rez.kg_edges: ",
                   "delete from rez.kg_edges where project_id = $1 and source = $2 and not (id = any($3))",
                   {Param::text(project), Param::text(source), Param::text_array(keep_edges)});
}

}  // namespace

Result<std::vector<std::string>> kg_node_ids_job(const std::string& project) {
  return guarded<std::vector<std::string>>([&](CachedClient& c) {
    return ids_query(c, "read rez.kg_nodes: ", "select id from rez.kg_nodes where project_id = $1",
                     {Param::text(project)});
  });
}

// Without ids it answers an empty list and makes no query. The documents come in no promised
// order, an unknown id is simply absent, and a repeated id yields one document, so callers must
// match by the id and not by position.
Result<std::vector<json::Value>> kg_node_docs_job(const std::string& project, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<json::Value>{};
  return guarded<std::vector<json::Value>>([&](CachedClient& c) {
    return docs_query(c, "read rez.kg_nodes: ", "select doc from rez.kg_nodes where project_id = $1 and id = any($2)",
                      {Param::text(project), Param::text_array(ids)});
  });
}

Result<std::vector<json::Value>> kg_source_docs_job(const std::string& project, const std::string& source) {
  return guarded<std::vector<json::Value>>([&](CachedClient& c) {
    return docs_query(c, "read rez.kg_nodes: ", "select doc from rez.kg_nodes where project_id = $1 and source = $2",
                      {Param::text(project), Param::text(source)});
  });
}

// Both lists must be read successfully before anything is returned; an error on the edges discards
// the nodes already read.
Result<KgSnapshotDocs> kg_snapshot_job(const std::string& project) {
  return guarded<KgSnapshotDocs>([&](CachedClient& c) -> Result<KgSnapshotDocs> {
    KgSnapshotDocs out;
    auto nodes = docs_query(c, "read rez.kg_nodes: ", "select doc from rez.kg_nodes where project_id = $1",
                            {Param::text(project)});
    if (!nodes) return std::unexpected(nodes.error());
    auto edges = docs_query(c, "read rez.kg_edges: ", "select doc from rez.kg_edges where project_id = $1",
                            {Param::text(project)});
    if (!edges) return std::unexpected(edges.error());
    out.nodes = std::move(*nodes);
    out.edges = std::move(*edges);
    return out;
  });
}

// As with kg_node_docs_job, the result follows no promised order and leaves out ids that are not
// stored.
Result<std::vector<model::Chunk>> kg_chunks_job(const std::string& project, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<model::Chunk>{};
  return guarded<std::vector<model::Chunk>>([&](CachedClient& c) {
    return chunks_query(c, std::string(kChunkColumns) + " where project_id = $1 and id = any($2)",
                        {Param::text(project), Param::text_array(ids)});
  });
}

// Sorted by ord, so the chunks come in their stored sequence within the node.
Result<std::vector<model::Chunk>> kg_chunks_of_job(const std::string& project, const std::string& node) {
  return guarded<std::vector<model::Chunk>>([&](CachedClient& c) {
    return chunks_query(c, std::string(kChunkColumns) + " where project_id = $1 and node_id = $2 order by ord",
                        {Param::text(project), Param::text(node)});
  });
}

// Leaves hash, ord and meta out of the select, which keeps a read over all chunks of a project
// smaller.
Result<std::vector<KgChunkLite>> kg_all_chunks_lite_job(const std::string& project) {
  return guarded<std::vector<KgChunkLite>>([&](CachedClient& c) -> Result<std::vector<KgChunkLite>> {
    auto rows = c.query("select id, node_id, body from rez.kg_chunks where project_id = $1", {Param::text(project)});
    if (!rows) return fail("read rez.kg_chunks: " + error_text(rows.error()));
    std::vector<KgChunkLite> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0), node = rows->text(i, 1), body = rows->text(i, 2);
      // All three values are checked before any of them is moved from; the first one that failed
      // supplies the message.
      for (const Result<std::string>* t : {&id, &node, &body})
        if (!*t) return fail("read rez.kg_chunks: " + t->error().message);
      out.push_back(KgChunkLite{std::move(*id), std::move(*node), std::move(*body)});
    }
    return out;
  });
}

// An anti-join: a chunk is returned when no vector matches it on model and hash together. A chunk
// with hash h2 whose vector for the model was made from h1 therefore counts as missing. The model
// and hash tests must stay in the on clause; in the where clause they would reject the null rows
// being looked for. Ordering by id makes the limit pick the same chunks while the data is
// unchanged.
Result<std::vector<model::Chunk>> kg_chunks_missing_embedding_job(const std::string& project, const std::string& model,
                                                                  std::int64_t limit) {
  return guarded<std::vector<model::Chunk>>([&](CachedClient& c) {
    return chunks_query(c,
                        "select c.id, c.node_id, c.ord, c.hash, c.body, c.meta from rez.kg_chunks c left join "
                        "rez.kg_vectors v on v.project_id = c.project_id and v.chunk_id = c.id and v.model = $2 and "
                        "v.hash = c.hash where c.project_id = $1 and v.chunk_id is null order by c.id limit $3",
                        {Param::text(project), Param::text(model), Param::int64(limit)});
  });
}

// Pairs each chunk id with its floats for one model, in no promised order. A single unreadable
// vector fails the whole load.
Result<std::vector<std::pair<std::string, std::vector<float>>>> kg_load_vectors_job(const std::string& project,
                                                                                   const std::string& model) {
  using Out = std::vector<std::pair<std::string, std::vector<float>>>;
  return guarded<Out>([&](CachedClient& c) -> Result<Out> {
    auto rows = c.query("select chunk_id, vec from rez.kg_vectors where project_id = $1 and model = $2",
                        {Param::text(project), Param::text(model)});
    if (!rows) return fail("read rez.kg_vectors: " + error_text(rows.error()));
    Out out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0);
      if (!id) return fail("read rez.kg_vectors: " + id.error().message);
      auto vec = rows->float32_list(i, 1);
      if (!vec) return fail("read rez.kg_vectors: " + vec.error().message);
      out.emplace_back(std::move(*id), std::move(*vec));
    }
    return out;
  });
}

// Rows written by write_chunks get a lex text, even if empty, so only rows with a null lex make
// this true. The exists query returns one row in any case, so a project without chunks answers
// false and not an error.
Result<bool> kg_lacks_lex_job(const std::string& project) {
  return guarded<bool>([&](CachedClient& c) -> Result<bool> {
    auto row = c.query_one("select exists(select 1 from rez.kg_chunks where project_id = $1 and lex is null)",
                           {Param::text(project)});
    if (!row) return fail("read rez.kg_chunks: " + error_text(row.error()));
    auto b = row->boolean(0);
    if (!b) return fail("read rez.kg_chunks: " + b.error().message);
    return *b;
  });
}

// Fills the tallies one query at a time and stops at the first failure, so partial figures are not
// returned. Without a model the embedded count keeps its initial value.
Result<KgTallies> kg_stats_job(const std::string& project, const std::optional<std::string>& model) {
  return guarded<KgTallies>([&](CachedClient& c) -> Result<KgTallies> {
    KgTallies t;
    // Writes the single number into the given tally only once it has been read. Failures here and
    // in pairs carry no table prefix.
    auto count = [&](const std::string& sql, const Params& p, std::int64_t& into) -> Status {
      auto row = c.query_one(sql, p);
      if (!row) return fail(error_text(row.error()));
      auto n = row->int64(0);
      if (!n) return std::unexpected(n.error());
      into = *n;
      return {};
    };
    // Expects a text key in column 0 and its count in column 1. The order of the groups is
    // whatever the database returns.
    auto pairs = [&](const std::string& sql, std::vector<std::pair<std::string, std::int64_t>>& into) -> Status {
      auto rows = c.query(sql, {Param::text(project)});
      if (!rows) return fail(error_text(rows.error()));
      for (int i = 0; i < rows->size(); ++i) {
        auto key = rows->text(i, 0);
        if (!key) return std::unexpected(key.error());
        auto n = rows->int64(i, 1);
        if (!n) return std::unexpected(n.error());
        into.emplace_back(std::move(*key), *n);
      }
      return {};
    };
    const Params p{Param::text(project)};
    if (auto s = count("select count(*) from rez.kg_nodes where project_id = $1", p, t.nodes); !s)
      return std::unexpected(s.error());
    if (auto s = count("select count(*) from rez.kg_edges where project_id = $1", p, t.edges); !s)
      return std::unexpected(s.error());
    if (auto s = count("select count(*) from rez.kg_chunks where project_id = $1", p, t.chunks); !s)
      return std::unexpected(s.error());
    if (auto s = pairs("select kind, count(*) from rez.kg_nodes where project_id = $1 group by kind", t.per_kind); !s)
      return std::unexpected(s.error());
    if (auto s = pairs("select source, count(*) from rez.kg_nodes where project_id = $1 group by source",
                       t.per_source);
        !s)
      return std::unexpected(s.error());
    if (model)
      if (auto s = count("select count(*) from rez.kg_vectors where project_id = $1 and model = $2",
                         {Param::text(project), Param::text(*model)}, t.embedded);
          !s)
        return std::unexpected(s.error());
    // Takes no project parameter: these are the sizes of the four whole tables across all
    // projects, with their indexes and TOAST data, unlike the counts above.
    if (auto s = count("select coalesce(pg_total_relation_size('rez.kg_nodes'), 0) + "
                       "coalesce(pg_total_relation_size('rez.kg_edges'), 0) + "
                       "coalesce(pg_total_relation_size('rez.kg_chunks'), 0) + "
                       "coalesce(pg_total_relation_size('rez.kg_vectors'), 0)",
                       {}, t.bytes);
        !s)
      return std::unexpected(s.error());
    return t;
  });
}

// Applies the whole batch or nothing. The connection must not already be in a transaction, since
// PostgreSQL does not nest them and the commit here would end the outer one. Deletions follow the
// writes, so a node that is both in nodes and in delete_nodes ends up deleted.
Result<KgBatchCounts> write_kg_batch(CachedClient& c, const std::string& project, const model::Batch& b) {
  if (auto begun = c.batch("begin"); !begun) return fail(error_text(begun.error()));
  KgBatchCounts n;
  // Called on the spot, so that each early return inside lands at the one rollback below instead
  // of leaving the transaction open.
  auto steps = [&]() -> Status {
    if (auto s = write_nodes(c, project, b, n); !s) return s;
    if (auto s = write_chunks(c, project, b, n); !s) return s;
    if (auto s = write_edges(c, project, b, n); !s) return s;
    if (auto s = remove_nodes(c, project, b.delete_nodes, n); !s) return s;
    if (b.complete_for_source)
      if (auto s = complete_source(c, project, b, n); !s) return s;
    // Comes last, so it also removes an edge that this same batch has just written. An empty list
    // skips the statement.
    if (!b.delete_edges.empty())
      return exec_step(c, "delete rez.kg_edges: ", "delete from rez.kg_edges where project_id = $1 and id = any($2)",
                       {Param::text(project), Param::text_array(b.delete_edges)});
    return {};
  }();
  // The rollback's own result is dropped, so the caller sees the error that stopped the batch.
  if (!steps) {
    (void)c.batch("rollback");
    return std::unexpected(steps.error());
  }
  if (auto done = c.batch("commit"); !done) {
    (void)c.batch("rollback");
    return fail(error_text(done.error()));
  }
  // The counts are handed out only after the commit succeeded; those gathered by a failed batch
  // are discarded.
  return n;
}

Result<KgBatchCounts> write_kg_batch_job(const std::string& project, const model::Batch& batch) {
  return guarded<KgBatchCounts>([&](CachedClient& c) { return write_kg_batch(c, project, batch); });
}

}  // namespace rez::db

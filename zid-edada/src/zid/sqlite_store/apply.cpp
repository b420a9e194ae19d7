/*
 * Applies a batch of graph changes in a fixed order: nodes, their chunks, edges, named node
 * deletions, what a fully scanned source no longer contains, and named edge deletions. Nodes come
 * first because the chunk step reads the stored node row to decide whether its chunks may be
 * touched. Locked rows and rows written by a person or agent are passed over in silence where they
 * are protected, so the report can count items that changed nothing. apply_rows opens no
 * transaction and stops at the first error, so earlier writes stand until its caller rolls back;
 * apply supplies that transaction.
 */
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json/write.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/sqlite/rows.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::sqlite_store {

using store::store_db::Stmt;

namespace {

// Returns the number of rows the statement changed, which purge_node uses to tell whether the node
// existed. Values belong in bind and not in the SQL, or each row would be a new text to the
// statement cache.
template <class Bind>
Result<std::int64_t> apply_exec(Conn& c, std::string_view ctx, std::string_view sql, Bind&& bind) {
  // The connection's statement cache: a batch runs these once per group or row.
  auto st = c.cached(sql);
  if (!st) return fail(sqlite::context_error(ctx, st.error().text));
  bind(*st);
  if (auto r = st->run(); !r) return fail(sqlite::context_error(ctx, r.error().text));
  return c.changes();
}

// The first column of every row, as text.
template <class Bind>
Result<std::vector<std::string>> apply_ids(Conn& c, std::string_view ctx, std::string_view sql,
                                                       Bind&& bind) {
  auto st = c.cached(sql);
  if (!st) return fail(sqlite::context_error(ctx, st.error().text));
  bind(*st);
  // All rows are collected before returning, so the caller can delete from the same table while it
  // goes through them.
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error(ctx, row.error().text));
    if (!*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

// Only a JSON true counts. A missing key, a number or a string is taken as not authored.
bool apply_meta_authored(const json::Object& meta) {
  const json::Value* v = meta.find("authored");
  const bool* b = v ? v->get_bool() : nullptr;
  return b && *b;
}

}  // namespace

// Deletes a node with all that hangs on it, whoever wrote it and even when locked; callers check
// that first. Vectors go before chunks because they are found through the chunk rows. The result
// says whether the node row existed: chunks and edges left under an id without a node are deleted
// too, but give false.
Result<bool> purge_node(Conn& c, std::string_view id) {
  const std::pair<const char*, const char*> steps[] = {
      {"delete vectors", "DELETE FROM vectors WHERE chunk_id IN (SELECT id FROM chunks WHERE node_id = ?1)"},
      {"delete chunks", "DELETE FROM chunks WHERE node_id = ?1"},
      {"delete edges", "DELETE FROM edges WHERE src = ?1 OR dst = ?1"},
      {"delete node", "DELETE FROM nodes WHERE id = ?1"}};
  std::int64_t last = 0;
  for (const auto& [ctx, sql] : steps) {
    auto n = apply_exec(c, ctx, sql, [&](Stmt& st) { st.bind(1, id); });
    if (!n) return fail_with(std::move(n.error()));
    last = *n;
  }
  return last > 0;
}

Result<ApplyReport> apply_rows(Conn& c, const model::Batch& batch) {
  ApplyReport rep;
  for (const model::Node& n : batch.nodes)
    if (auto r = sqlite::put_node(c, n); !r) return fail_with(std::move(r.error()));
  // Counts the nodes sent, including those put_node left as they were.
  rep.nodes_upserted = batch.nodes.size();

  // The groups are visited in order of node id, and the chunks within one keep their batch order.
  // They point into the batch and copy nothing.
  std::map<std::string, std::vector<const model::Chunk*>> groups;
  for (const model::Chunk& ch : batch.chunks) groups[ch.node_id].push_back(&ch);
  // When a node occurs twice, emplace keeps the first, whose source then speaks for the group.
  std::unordered_map<std::string_view, const model::Node*> first_node;
  for (const model::Node& n : batch.nodes) first_node.emplace(n.id, &n);
  // Chunk rows to write go out together (sqlite::put_chunks). A group that
  // finds a waiting chunk's id stored under its own node writes them first
  // and reads again, so every group sees the rows as written one by one.
  // A waiting chunk stored under its node with its ord, its id waiting once,
  // is rewritten in place (sqlite::rewrite_chunks), which leaves the
  // (node_id, ord) index alone; the ids of the two sets are apart, so the
  // order between them does not matter.
  std::vector<const model::Chunk*> to_put;
  std::vector<bool> in_place;
  std::unordered_set<std::string> to_put_ids, repeated;
  auto put_waiting = [&]() -> Result<void> {
    std::vector<const model::Chunk*> upserts, rewrites;
    for (std::size_t i = 0; i < to_put.size(); ++i) {
      const model::Chunk* ch = to_put[i];
      // An id waiting twice must not be rewritten in place, since rewrite_chunks needs distinct
      // ids. Both copies go to the upserts in batch order instead. Testing for an empty set first
      // saves building ids in the usual case.
      const bool alone =
          repeated.empty() || !repeated.contains(ch->id.empty() ? model::chunk_id(ch->node_id, ch->ord) : ch->id);
      (in_place[i] && alone ? rewrites : upserts).push_back(ch);
    }
    auto r = sqlite::rewrite_chunks(c, rewrites);
    if (r) r = sqlite::put_chunks(c, upserts);
    // The waiting lists are emptied on failure as well; the error ends apply_rows, so they are not
    // needed again.
    to_put.clear();
    in_place.clear();
    to_put_ids.clear();
    repeated.clear();
    return r;
  };
  for (const auto& [node_id, chunks] : groups) {
    bool batch_authored = false;
    if (auto it = first_node.find(node_id); it != first_node.end())
      batch_authored = is_authored_source(provenance::normalize_actor(it->second->source));
    auto st = c.cached("SELECT removed, locked, source FROM nodes WHERE id = ?1");
    if (!st) return fail(sqlite::context_error("chunks", st.error().text));
    st->bind(1, node_id);
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("chunks", row.error().text));
    if (*row) {
      const bool removed = st->int64(0) != 0, locked = st->int64(1) != 0;
      const bool authored = is_authored_source(st->text(2));
      // A tombstoned node takes no chunks, whoever sends them, and its stored ones are left alone.
      if (removed) continue;
      // With a stored source of person:ann and a batch node from a scan, the whole group is
      // skipped, so a scan cannot replace a person's text. A node without a row passes both tests
      // and its chunks are written.
      if (!batch_authored && (locked || authored)) continue;
    }
    // The group's stored chunks in one read: each id with its hash, ord,
    // meta text and whether its meta marks it authored.
    struct StoredChunk {
      std::string hash, meta;
      std::int64_t ord = 0;
      bool authored = false;
    };
    std::unordered_map<std::string, StoredChunk> stored;
    // Fills stored afresh and tells whether one of its ids is waiting to be written. If id x waits
    // for node a but is still stored under node b, b's clean-up has to be decided from the rows as
    // they stand after that write.
    auto read_stored = [&]() -> Result<bool> {
      stored.clear();
      bool waiting = false;
      auto m = c.cached(
          "SELECT id, hash, ord, meta, coalesce(json_extract(meta, '$.authored') = 1, 0) FROM chunks WHERE node_id = ?1");
      if (!m) return fail(sqlite::context_error("chunks", m.error().text));
      m->bind(1, node_id);
      for (;;) {
        auto r = m->step();
        if (!r) return fail(sqlite::context_error("chunks", r.error().text));
        if (!*r) break;
        auto [it, _] = stored.emplace(m->text(0), StoredChunk{m->text(1), m->text(3), m->int64(2), m->int64(4) != 0});
        waiting = waiting || to_put_ids.contains(it->first);
      }
      return waiting;
    };
    auto waiting = read_stored();
    if (!waiting) return fail_with(std::move(waiting.error()));
    if (*waiting) {
      if (auto r = put_waiting(); !r) return fail_with(std::move(r.error()));
      if (auto again = read_stored(); !again) return fail_with(std::move(again.error()));
    }
    std::unordered_set<std::string> incoming;
    bool any_authored = false;
    for (const model::Chunk* ch : chunks) {
      incoming.insert(ch->id.empty() ? model::chunk_id(ch->node_id, ch->ord) : ch->id);
      any_authored = any_authored || apply_meta_authored(ch->meta);
    }
    // Deletes what the batch no longer has: with a#0, a#1 and a#2 stored and only a#0 and a#1
    // sent, a#2 goes. Its vectors need a statement of their own, because no trigger clears them.
    for (const auto& [id, row] : stored) {
      // Stored chunks marked authored stay unless a batch chunk of the node is
      // marked authored too.
      if (incoming.contains(id) || (!any_authored && row.authored)) continue;
      if (auto r = apply_exec(c, "delete vectors", "DELETE FROM vectors WHERE chunk_id = ?1", [&](Stmt& s) { s.bind(1, id); }); !r)
        return fail_with(std::move(r.error()));
      if (auto r = apply_exec(c, "delete chunk", "DELETE FROM chunks WHERE id = ?1", [&](Stmt& s) { s.bind(1, id); }); !r)
        return fail_with(std::move(r.error()));
    }
    for (const model::Chunk* ch : chunks) {
      // Counts each chunk that got past the node checks, including those kept below.
      ++rep.chunks_upserted;
      const std::string id = ch->id.empty() ? model::chunk_id(ch->node_id, ch->ord) : ch->id;
      auto it = stored.find(id);
      // An equal hash stands for equal text, so the vectors stay and the text is not compared. A
      // sender that changes the text must change the hash.
      if (it != stored.end() && it->second.hash == ch->hash) {
        // Only an ord or meta that differs from the stored row is written.
        const std::string meta = sqlite::object_text(ch->meta);
        const auto ord = static_cast<std::int64_t>(ch->ord);
        // Skipping an unneeded update also spares the full-text index, whose update trigger takes
        // out and re-enters the words whichever column changed.
        if (it->second.ord != ord || it->second.meta != meta) {
          auto r = apply_exec(c, "update chunk",
                              "UPDATE chunks SET ord = ?2, meta = ?3 WHERE id = ?1 AND (ord != ?2 OR meta != ?3)",
                              [&](Stmt& s) { s.bind(1, id).bind(2, ord).bind(3, meta); });
          if (!r) return fail_with(std::move(r.error()));
          // Keeps the copy in step, so that the same id later in the group is compared with what
          // was just written.
          it->second.ord = ord;
          it->second.meta = meta;
        }
        ++rep.chunks_kept_embedding;
        continue;
      }
      // The vectors were made from the old text and would no longer match it.
      if (it != stored.end())
        if (auto r = apply_exec(c, "delete vectors", "DELETE FROM vectors WHERE chunk_id = ?1", [&](Stmt& s) { s.bind(1, id); }); !r)
          return fail_with(std::move(r.error()));
      to_put.push_back(ch);
      // Only a chunk already stored under this node at the same ord may be rewritten in place; a
      // new or moved one needs the full upsert.
      in_place.push_back(it != stored.end() && it->second.ord == static_cast<std::int64_t>(ch->ord));
      if (!to_put_ids.insert(id).second) repeated.insert(id);
    }
  }

  // Writes what the last groups left waiting; until here those chunks exist only in memory.
  if (auto r = put_waiting(); !r) return fail_with(std::move(r.error()));
  const std::string now = graph_util::now_rfc3339();
  for (const model::Edge& e : batch.edges)
    if (auto r = sqlite::put_edge(c, e, now); !r) return fail_with(std::move(r.error()));
  rep.edges_upserted = batch.edges.size();

  for (const std::string& id : batch.delete_nodes) {
    auto st = c.cached("SELECT locked, source FROM nodes WHERE id = ?1");
    if (!st) return fail(sqlite::context_error("protected", st.error().text));
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("protected", row.error().text));
    // An id without a node row passes on to purge_node, which clears leftover chunks and edges,
    // but it is not counted as a deleted node.
    if (*row && (st->int64(0) != 0 || is_authored_source(st->text(1)))) continue;
    auto gone = purge_node(c, id);
    if (!gone) return fail_with(std::move(gone.error()));
    if (*row && *gone) ++rep.nodes_deleted;
  }

  // The batch then claims to hold all that its source knows, so live rows of that source missing
  // from it are deleted. A batch with no nodes would therefore delete all of the source's unlocked
  // live nodes.
  if (batch.complete_for_source) {
    const std::string source = provenance::normalize_actor(*batch.complete_for_source);
    std::unordered_set<std::string> batch_nodes, batch_edges;
    for (const model::Node& n : batch.nodes) batch_nodes.insert(n.id);
    // Built from the ends and relation, not taken from e.id, because that is how the stored row
    // ids are made.
    for (const model::Edge& e : batch.edges) batch_edges.insert(sqlite::edge_id(e.from, e.rel, e.to));
    // Tombstones are left out, so the record of a removal outlives the scan.
    auto stale = apply_ids(c, "stale nodes", "SELECT id FROM nodes WHERE source = ?1 AND removed = 0 AND locked = 0",
                           [&](Stmt& s) { s.bind(1, source); });
    if (!stale) return fail_with(std::move(stale.error()));
    for (const std::string& id : *stale) {
      if (batch_nodes.contains(id)) continue;
      auto gone = purge_node(c, id);
      if (!gone) return fail_with(std::move(gone.error()));
      if (*gone) ++rep.nodes_deleted;
    }
    // Read after the node purge, so edges that went with their nodes are no longer listed.
    auto edges = apply_ids(c, "stale edges", "SELECT id FROM edges WHERE source = ?1 AND removed = 0",
                           [&](Stmt& s) { s.bind(1, source); });
    if (!edges) return fail_with(std::move(edges.error()));
    for (const std::string& id : *edges) {
      if (batch_edges.contains(id)) continue;
      if (auto r = apply_exec(c, "delete edge", "DELETE FROM edges WHERE id = ?1", [&](Stmt& s) { s.bind(1, id); }); !r)
        return fail_with(std::move(r.error()));
    }
  }

  // A key is src|rel|dst: "a:1|calls|b:1" splits into three parts, which the unique index on the
  // edges can look up.
  for (const std::string& key : batch.delete_edges) {
    std::vector<std::string_view> parts;
    std::string_view rest = key;
    for (;;) {
      const auto bar = rest.find('|');
      parts.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    Result<std::int64_t> r = std::int64_t{0};
    // When an id itself contains a bar, as in "a|b|calls|c:1", the four parts do not show where
    // src ends. The whole key is then compared with the joined columns, which has to go through
    // the edges one by one. Either way tombstones and edges from agents or persons stay.
    if (parts.size() == 3)
      r = apply_exec(c, "delete edge",
                     "DELETE FROM edges WHERE src = ?1 AND rel = ?2 AND dst = ?3 AND removed = 0 AND source NOT LIKE "
                     "'agent:%' AND source NOT LIKE 'person:%'",
                     [&](Stmt& s) { s.bind(1, parts[0]).bind(2, parts[1]).bind(3, parts[2]); });
    else
      r = apply_exec(c, "delete edge",
                     "DELETE FROM edges WHERE src || '|' || rel || '|' || dst = ?1 AND removed = 0 AND source NOT LIKE "
                     "'agent:%' AND source NOT LIKE 'person:%'",
                     [&](Stmt& s) { s.bind(1, key); });
    if (!r) return fail_with(std::move(r.error()));
  }
  return rep;
}

// Runs the batch through in_transaction, as apply_rows needs a transaction around it: a chunk's
// vectors, text and index entries are changed by separate statements that belong together.
Result<ApplyReport> apply(GraphStore& s, const model::Batch& batch) {
  return s.with_conn(
      [&](Conn& c) { return in_transaction<ApplyReport>(c, [&](Conn& c) { return apply_rows(c, batch); }); });
}

}  // namespace rez::sqlite_store

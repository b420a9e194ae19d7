/*
 * Opens a project's graph store and holds its embedding writes, its clearing, its node lookups and
 * its index metadata. Work on a store goes through with_conn, which holds the connection lock for
 * the whole callback; writes to several rows also run inside in_transaction, so a returned error
 * rolls them all back. That lock is not recursive, so a callback must use the Conn it is given and
 * never call back into the store. Nodes and edges pass through an answer step that turns the
 * stored source into its public form.
 */
#include "zid/sqlite_store/sqlite_store.hpp"

#include <cstring>

#include "base/json/record.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::sqlite_store {

using store::store_db::Stmt;

Result<std::unique_ptr<GraphStore>> from_opened(sqlite::ZavavAb opened, const fs::path& path,
                                                             std::string project_id) {
  // A negative cache_size is in KiB, so this allows 16 MiB of pages per connection. An mmap_size
  // of 0 turns memory-mapped reads off.
  if (auto r = opened.conn().exec("PRAGMA cache_size = -16384; PRAGMA mmap_size = 0;"); !r) {
    std::string e = sqlite::context_error("pragmas", r.error().text);
    opened.close();
    return fail_with(std::move(e));
  }
  return std::make_unique<GraphStore>(path, std::move(project_id), std::move(opened));
}

// The result says only whether the text names corruption, not whether a marker was written. Other
// errors leave the store's state untouched.
bool report_damage(GraphStore& s, std::string_view error) {
  if (!sqlite::is_corruption(error)) return false;
  // The atomic exchange lets exactly one caller go on to mark and log, even when several threads
  // hit the damage together. The flag stays set if the marker then fails, so this store does not
  // try again.
  if (s.damage_reported().exchange(true)) return true;
  json::Object f;
  f.push_back("project", json::Value(s.project_id()));
  f.push_back("path", json::Value(s.path().string()));
  f.push_back("error", json::Value(std::string(error)));
  // mark_suspect gives a value only on failure, and that value is the error text.
  if (auto bad = sqlite::mark_suspect(s.path())) {
    f.push_back("markerError", json::Value(*bad));
    graph_util::log_line("error",
                         "graph database reported damage, and the marker for a check at the next open could not be "
                         "written",
                         json::Value(std::move(f)));
  } else {
    graph_util::log_line("warn", "graph database reported damage: it is checked whole at its next open",
                         json::Value(std::move(f)));
  }
  return true;
}

// The colon is part of the test and case matters: "agent:x" is authored, while "agent" and "code"
// are not.
bool is_authored_source(std::string_view source) {
  return source.starts_with("agent:") || source.starts_with("person:");
}

// Vectors are computed outside the lock, so a chunk may have changed or gone by the time its
// vector arrives. Such items are skipped without an error, and success therefore does not mean
// that every item was stored. An SQL failure on one item undoes the whole call.
Result<void> put_embeddings(GraphStore& s, std::string_view model_name,
                                         const std::vector<Embedding>& items) {
  return s.with_conn([&](Conn& c) {
    return in_transaction<void>(c, [&](Conn& c) -> Result<void> {
      auto fail_here = [](const store::store_db::StoreDbError& e) {
        return fail(sqlite::context_error("put_embeddings", e.text));
      };
      auto hash = c.prepare("SELECT hash FROM chunks WHERE id = ?1");
      if (!hash) return fail_here(hash.error());
      // There is one vector per chunk and model: a newer one replaces the old, and other models'
      // vectors stay.
      auto put = c.prepare(
          "INSERT INTO vectors (chunk_id, model, dims, hash, vec) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(chunk_id, "
          "model) DO UPDATE SET dims = excluded.dims, hash = excluded.hash, vec = excluded.vec");
      if (!put) return fail_here(put.error());
      for (const Embedding& it : items) {
        hash->reset();
        hash->bind(1, it.chunk_id);
        auto row = hash->step();
        if (!row) return fail_here(row.error());
        // The hash sent with the vector must equal the chunk's current one, otherwise the vector
        // describes older text.
        if (!*row || hash->text(0) != it.hash) continue;
        std::string bytes(it.vec.size() * 4, '\0');
        // Each float is written as four bytes, lowest first, whatever the host's byte order: 1.0f
        // has the bits 0x3F800000 and is stored as 00 00 80 3F. Whatever reads the blob must use
        // the same layout.
        for (std::size_t i = 0; i < it.vec.size(); ++i) {
          std::uint32_t u;
          std::memcpy(&u, &it.vec[i], 4);
          for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
        }
        put->reset();
        put->bind(1, it.chunk_id).bind(2, model_name).bind(3, static_cast<std::int64_t>(it.vec.size()));
        put->bind(4, it.hash).bind_blob(5, bytes);
        if (auto r = put->run(); !r) return fail_here(r.error());
      }
      return {};
    });
  });
}

Result<void> clear(GraphStore& s) {
  return s.with_conn([&](Conn& c) {
    return in_transaction<void>(c, [&](Conn& c) -> Result<void> {
      // Dependent rows go before the nodes they refer to. Only the index_meta key is deleted, so
      // other rows in meta survive, and the next metadata read gives the default.
      for (const char* sql : {"DELETE FROM vectors", "DELETE FROM chunks", "DELETE FROM edges", "DELETE FROM nodes",
                              "DELETE FROM meta WHERE key = 'index_meta'"})
        if (auto r = c.exec(sql); !r) return fail(sqlite::context_error("clear", r.error().text));
      return {};
    });
  });
}

// Turns "scan:code" into "code". The stored row keeps its prefix, so an answered node is not an
// exact copy of it.
model::Node node_answer(model::Node n) {
  n.source = std::string(provenance::strip_scan_prefix(n.source));
  return n;
}

// The id is always rebuilt from the three key parts, replacing what the edge carried, as in
// "task:1|implemented_in|symbol:getUserById".
model::Edge edge_answer(model::Edge e) {
  e.id = model::edge_key(e.from, e.rel, e.to);
  e.source = std::string(provenance::strip_scan_prefix(e.source));
  return e;
}

Result<std::optional<model::Node>> node(GraphStore& s, std::string_view id) {
  return s.with_conn([&](Conn& c) -> Result<std::optional<model::Node>> {
    auto got = sqlite::get_node(c, id);
    if (!got) return fail_with(std::move(got.error()));
    // A row marked as removed is answered like a missing one, so callers cannot tell the two
    // apart.
    if (!*got || (*got)->removed) return std::optional<model::Node>();
    return std::optional<model::Node>(node_answer(std::move((*got)->node)));
  });
}

// Keeps the order of ids and repeats duplicates, but leaves out missing and removed nodes. The
// answer can be shorter than ids, so never pair the two by index. One failed lookup fails the
// whole call.
Result<std::vector<model::Node>> nodes(GraphStore& s, const std::vector<std::string>& ids) {
  return s.with_conn([&](Conn& c) -> Result<std::vector<model::Node>> {
    std::vector<model::Node> out;
    for (const std::string& id : ids) {
      auto got = sqlite::get_node(c, id);
      if (!got) return fail_with(std::move(got.error()));
      if (*got && !(*got)->removed) out.push_back(node_answer(std::move((*got)->node)));
    }
    return out;
  });
}

model::IndexMeta default_index_meta(std::string_view project_id) {
  model::IndexMeta m;
  m.project_id = std::string(project_id);
  return m;
}

Result<model::IndexMeta> get_index_meta(Conn& c, std::string_view project_id) {
  auto st = c.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(sqlite::context_error("meta", st.error().text));
  st->bind(1, "index_meta");
  auto row = st->step();
  if (!row) return fail(sqlite::context_error("meta", row.error().text));
  if (!*row) return default_index_meta(project_id);
  auto m = json::read<model::IndexMeta>(st->text(0));
  // Metadata that cannot be parsed counts as absent and gives the default. Only SQL failures
  // become errors, and nothing is written back here.
  return m ? *m : default_index_meta(project_id);
}

// Replaces the whole stored value, so to change one field, read the metadata, edit it and write it
// back. It opens no transaction and joins the caller's if there is one.
Result<void> put_index_meta(Conn& c, const model::IndexMeta& m) {
  auto st = c.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return fail(sqlite::context_error("put_meta", st.error().text));
  st->bind(1, "index_meta").bind(2, json::to_json(m));
  if (auto r = st->run(); !r) return fail(sqlite::context_error("put_meta", r.error().text));
  return {};
}

}  // namespace rez::sqlite_store


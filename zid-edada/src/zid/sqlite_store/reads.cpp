/*
 * Answers the graph store's read queries: nodes, chunks and edges by key, whole snapshots, text,
 * name and vector search, and statistics. Most methods borrow the connection through with_conn and
 * pass SQL with two callbacks to one row loop, which turns a SQLite failure into an error labelled
 * with the query's name. Searches return id and score pairs, best first and with ties in id order.
 * Two pieces of state outlive a call, each behind its own mutex: a cursor per model for chunks
 * that need embedding, and a statistics cache that the presence check also reads. Writes only pass
 * through here to free functions.
 */
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <queue>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "zid/lexical/lexical.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/sqlite/rows.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::sqlite_store {

using store::store_db::Stmt;

namespace {

// Prepares, binds, and hands every row to each_row; the label's error otherwise.
template <class Bind, class Row>
Result<void> reads_rows(Conn& c, std::string_view label, std::string_view sql, Bind&& bind, Row&& each_row) {
  auto st = c.prepare(sql);
  if (!st) return fail(sqlite::context_error(label, st.error().text));
  bind(*st);
  // A step gives an error, the end of the rows, or a row. An error can come after some rows were
  // already handed over, so callers must test the result before using what they collected.
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error(label, row.error().text));
    if (!*row) return {};
    each_row(*st);
  }
}

// Stands in as the binder for SQL without parameters.
void reads_none(Stmt&) {}

// Finds columns by name, so a query may select them in another order or add its own, as the
// embedding page does with at_row, but it must select all six.
model::Chunk reads_chunk(Stmt& st) {
  model::Chunk ch;
  ch.id = st.text(st.column("id"));
  ch.node_id = st.text(st.column("node_id"));
  ch.ord = static_cast<std::uint32_t>(st.int64(st.column("ord")));
  ch.text = st.text(st.column("text"));
  ch.hash = st.text(st.column("hash"));
  auto meta = json::parse(st.text(st.column("meta")));
  // Meta that does not parse, or parses to something other than an object, leaves the chunk's meta
  // as constructed; the read does not fail.
  if (meta && meta->is_object()) ch.meta = std::move(*meta->get_object());
  return ch;
}

// The higher score comes first and equal scores fall back to the smaller id, which keeps results
// stable between calls.
bool reads_hit_before(const std::pair<std::string, float>& a, const std::pair<std::string, float>& b) {
  if (a.second > b.second) return true;
  if (a.second < b.second) return false;
  return a.first < b.first;
}

// An edge is hidden when it is removed itself or when either end is a removed node. An end with no
// node row at all does not hide it. The text names the table as edges, so a query using it must
// not alias that table.
constexpr std::string_view kLiveEdges =
    "edges.removed = 0 AND NOT EXISTS (SELECT 1 FROM nodes rn WHERE rn.removed = 1 AND (rn.id = edges.src OR rn.id = "
    "edges.dst))";

}  // namespace

// OR lets a chunk match on a single term and leaves the ranking to the score. Quoting each term
// keeps the user's words from being read as FTS5 operators. Text that yields no terms gives
// nullopt, and the caller must then skip the search.
std::optional<std::string> fts_query(std::string_view text) {
  const auto terms = lexical::cap_terms(lexical::tokenize(text), lexical::kMaxQueryTerms);
  if (terms.empty()) return std::nullopt;
  std::vector<std::string> phrases;
  for (const std::string& t : terms) phrases.push_back(lexical::quote_phrase(t));
  return text::join(phrases, " OR ");
}

// FTS5's bm25 gives better matches smaller numbers, so the SQL sorts ascending and the score is
// negated on the way out: -2.5 becomes 2.5, and higher is better as in the other searches.
Result<Hits> fts_search(Conn& c, std::string_view match, std::int64_t limit) {
  Hits out;
  auto r = reads_rows(
      c, "fts_search",
      "SELECT chunks.id, bm25(chunks_fts) AS s FROM chunks_fts JOIN chunks ON chunks.rowid = chunks_fts.rowid WHERE "
      "chunks_fts MATCH ?1 ORDER BY s, chunks.id LIMIT ?2",
      [&](Stmt& st) { st.bind(1, match).bind(2, limit); },
      [&](Stmt& st) { out.emplace_back(st.text(0), static_cast<float>(-st.real(1))); });
  if (!r) return fail_with(std::move(r.error()));
  return out;
}

// Takes the best score over the tokens: 1 for equality, 0.7 for a prefix, 0.4 for a token of at
// least four characters found inside. For "loader", "load" gives 0.7, "ader" 0.4, and "ade"
// nothing. Only the text is lowercased here, so tokens must arrive in lower case.
float name_score(const std::optional<std::string>& text_in, const std::vector<std::string>& tokens) {
  if (!text_in) return 0;
  const std::string t = text::to_lower(*text_in);
  float best = 0;
  for (const std::string& tok : tokens) {
    float s = 0;
    if (t == tok) s = 1.0f;
    else if (t.starts_with(tok)) s = 0.7f;
    else if (text::char_count(tok) >= 4 && t.find(tok) != std::string::npos) s = 0.4f;
    best = std::max(best, s);
  }
  return best;
}

// The blob must hold one 4-byte float per query element; any other length scores 0. query_norm is
// the query's length and must not be zero, which the vector search checks before it calls.
float cosine(const std::vector<float>& query, float query_norm, std::string_view blob) {
  if (blob.empty() || blob.size() != query.size() * 4) return 0;
  float dot = 0, sum = 0;
  for (std::size_t k = 0; k < query.size(); ++k) {
    std::uint32_t u = 0;
    // Builds the number from its bytes, lowest first, so the result does not depend on the
    // machine's byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0. Without the unsigned
    // cast, a byte such as 0x80 could be sign-extended and overwrite the higher bits.
    for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[k * 4 + b])) << (8 * b);
    float w;
    std::memcpy(&w, &u, 4);
    dot += query[k] * w;
    sum += w * w;
  }
  // A stored vector of zeros would otherwise divide zero by zero and give NaN.
  if (sum == 0) return 0;
  return dot / (query_norm * std::sqrt(sum));
}

Answer<model::IndexMeta> GraphStore::meta() {
  return with_conn([&](Conn& c) { return get_index_meta(c, project_id_); });
}

Answer<void> GraphStore::put_meta(const model::IndexMeta& m) {
  return with_conn([&](Conn& c) { return put_index_meta(c, m); });
}

Answer<ApplyReport> GraphStore::apply(const model::Batch& b) {
  // The object lives until the call below has returned, so it spans the whole write. Keep it a
  // named local: an unnamed temporary would end at once.
  Writing writing{*this};
  // The namespace is needed: inside the class a plain apply would find this method, not the free
  // function. The same holds for the forwarding methods below.
  return sqlite_store::apply(*this, b);
}
Answer<std::optional<model::Node>> GraphStore::node(std::string_view id) { return sqlite_store::node(*this, id); }
Answer<std::vector<model::Node>> GraphStore::nodes(const std::vector<std::string>& ids) {
  return sqlite_store::nodes(*this, ids);
}
Answer<void> GraphStore::put_embeddings(std::string_view model, const std::vector<Embedding>& items) {
  return sqlite_store::put_embeddings(*this, model, items);
}
Answer<void> GraphStore::clear() {
  Writing writing{*this};
  return sqlite_store::clear(*this);
}

Answer<std::vector<std::string>> GraphStore::node_ids() {
  return with_conn([&](Conn& c) -> Answer<std::vector<std::string>> {
    std::vector<std::string> out;
    auto r = reads_rows(c, "node_ids", "SELECT id FROM nodes WHERE removed = 0 ORDER BY id", reads_none,
                        [&](Stmt& st) { out.push_back(st.text(0)); });
    if (!r) return fail_with(std::move(r.error()));
    return out;
  });
}

Answer<std::vector<model::NodeRow>> GraphStore::nodes_of_source(std::string_view source) {
  // The SQL compares for exact equality and the column can hold a prefixed form such as
  // "scan:code", so the caller's name is normalized first.
  const std::string canonical = provenance::normalize_actor(source);
  return with_conn([&](Conn& c) -> Answer<std::vector<model::NodeRow>> {
    std::vector<model::NodeRow> out;
    auto r = reads_rows(c, "nodes",
                        "SELECT " + std::string(sqlite::kNodeColumns) + " FROM nodes WHERE removed = 0 AND source = ?1",
                        [&](Stmt& st) { st.bind(1, canonical); },
                        [&](Stmt& st) { out.push_back(sqlite::node_row_from(st)); });
    if (!r) return fail_with(std::move(r.error()));
    return out;
  });
}

// An unknown node gives an empty list, not an error. The node's removed flag is not looked at
// here.
Answer<std::vector<model::Chunk>> GraphStore::chunks_of(std::string_view node_id) {
  return with_conn([&](Conn& c) -> Answer<std::vector<model::Chunk>> {
    std::vector<model::Chunk> out;
    auto r = reads_rows(c, "chunks_of", "SELECT id, node_id, ord, text, hash, meta FROM chunks WHERE node_id = ?1 ORDER BY ord",
                        [&](Stmt& st) { st.bind(1, node_id); }, [&](Stmt& st) { out.push_back(reads_chunk(st)); });
    if (!r) return fail_with(std::move(r.error()));
    return out;
  });
}

// Answers in the order of the ids asked for. Unknown ids are skipped and repeated ones answered
// again, so match results by id and not by position.
Answer<std::vector<model::Chunk>> GraphStore::chunks(const std::vector<std::string>& ids) {
  return with_conn([&](Conn& c) -> Answer<std::vector<model::Chunk>> {
    std::vector<model::Chunk> out;
    auto st = c.prepare("SELECT id, node_id, ord, text, hash, meta FROM chunks WHERE id = ?1");
    if (!st) return fail(sqlite::context_error("chunks", st.error().text));
    for (const std::string& id : ids) {
      // One statement serves all ids. SQLite refuses new bindings on a statement that has been
      // stepped and not reset, so the reset must come before the bind.
      st->reset();
      st->bind(1, id);
      auto row = st->step();
      if (!row) return fail(sqlite::context_error("chunks", row.error().text));
      if (*row) out.push_back(reads_chunk(*st));
    }
    return out;
  });
}

// Reads every chunk in rowid order but leaves out ord, hash and meta.
Answer<std::vector<graph_store::ChunkLite>> GraphStore::all_chunks_lite() {
  return with_conn([&](Conn& c) -> Answer<std::vector<graph_store::ChunkLite>> {
    std::vector<graph_store::ChunkLite> out;
    auto r = reads_rows(c, "all_chunks_lite", "SELECT id, node_id, text FROM chunks ORDER BY rowid", reads_none,
                        [&](Stmt& st) { out.push_back({st.text(0), st.text(1), st.text(2)}); });
    if (!r) return fail_with(std::move(r.error()));
    return out;
  });
}

// Removed nodes and the edges touching them are left out. Both lists have a fixed order, so an
// unchanged store gives the same snapshot again.
Answer<graph_store::Snapshot> GraphStore::snapshot() {
  return with_conn([&](Conn& c) -> Answer<graph_store::Snapshot> {
    graph_store::Snapshot snap;
    auto n = reads_rows(c, "snapshot",
                        "SELECT " + std::string(sqlite::kNodeColumns) + " FROM nodes WHERE removed = 0 ORDER BY id",
                        reads_none, [&](Stmt& st) { snap.nodes.push_back(sqlite::node_row_from(st)); });
    if (!n) return fail_with(std::move(n.error()));
    auto e = reads_rows(c, "snapshot", "SELECT * FROM edges WHERE " + std::string(kLiveEdges) + " ORDER BY src, rel, dst",
                        reads_none, [&](Stmt& st) { snap.edges.push_back(edge_answer(sqlite::edge_from_row(st).edge)); });
    if (!e) return fail_with(std::move(e.error()));
    return snap;
  });
}

// Returns up to limit chunks that have no vector for the model or one made from another hash. A
// cursor per model makes successive calls move on through the table instead of offering the same
// first chunks again. With rows 3, 5 and 9 missing and a limit of 2, the calls give 3 and 5, then
// 9, then start over at 3.
Answer<std::vector<model::Chunk>> GraphStore::chunks_missing_embedding(std::string_view model, std::size_t limit) {
  return with_conn([&](Conn& c) -> Answer<std::vector<model::Chunk>> {
    // Taken while the connection is already held, and kept until the new cursor is stored. Code
    // that needs both must take them in this order, or two threads could block each other.
    std::lock_guard cursor_lock(cursor_mu_);
    const auto it = embed_cursor_.find(model);
    const std::int64_t cursor = it == embed_cursor_.end() ? 0 : it->second;
    std::vector<model::Chunk> out;
    std::int64_t last = 0;
    // Appends to out and moves last forward with each row, so after a page last is the highest
    // rowid returned.
    auto page = [&](std::int64_t from) {
      return reads_rows(
          c, "chunks_missing_embedding",
          "SELECT c.rowid AS at_row, c.id, c.node_id, c.ord, c.text, c.hash, c.meta FROM chunks c\n"
          "LEFT JOIN vectors v ON v.chunk_id = c.id AND v.model = ?1\n"
          "WHERE c.rowid > ?3 AND (v.chunk_id IS NULL OR v.hash != c.hash) ORDER BY c.rowid LIMIT ?2",
          [&](Stmt& st) { st.bind(1, model).bind(2, static_cast<std::int64_t>(limit)).bind(3, from); },
          [&](Stmt& st) {
            last = st.int64(st.column("at_row"));
            out.push_back(reads_chunk(st));
          });
    };
    if (auto r = page(cursor); !r) return fail_with(std::move(r.error()));
    // Nothing lies beyond the cursor, but rows before it may still lack a vector, because they
    // were not embedded or have changed since. One more page from the start finds them.
    if (out.empty() && cursor > 0)
      if (auto r = page(0); !r) return fail_with(std::move(r.error()));
    // An empty result here means that the whole table was searched, so the next call begins at the
    // start.
    embed_cursor_[std::string(model)] = out.empty() ? 0 : last;
    return out;
  });
}

Answer<Hits> GraphStore::lexical(std::string_view query, std::size_t limit) {
  const auto match = fts_query(query);
  // A query without usable terms gives no hits and never touches the connection.
  if (!match) return Hits{};
  return with_conn([&](Conn& c) { return fts_search(c, *match, static_cast<std::int64_t>(limit)); });
}

// Scores each live node by the best of its title, its name and the last part of its path. There is
// no SQL filter on the tokens, so the cost grows with the number of nodes and not with the limit.
Answer<Hits> GraphStore::name_match(const std::vector<std::string>& tokens, std::size_t limit) {
  if (tokens.empty() || limit == 0) return Hits{};
  return with_conn([&](Conn& c) -> Answer<Hits> {
    Hits out;
    auto r = reads_rows(
        c, "name_match",
        "SELECT id, title, json_extract(props, '$.name'), json_extract(props, '$.path') FROM nodes WHERE removed = 0",
        reads_none, [&](Stmt& st) {
          float s = name_score(st.text(1), tokens);
          // Only a text name or path counts: a number there is ignored.
          auto text_at = [&](int col) -> std::optional<std::string> {
            // The type is read before the text, since SQLite leaves the column type undefined once
            // a value has been converted. A missing key arrives as NULL and is ignored as well.
            if (sqlite3_column_type(st.raw(), col) != SQLITE_TEXT) return std::nullopt;
            return st.text(col);
          };
          if (auto name = text_at(2)) s = std::max(s, name_score(name, tokens));
          if (auto path = text_at(3)) {
            // Only the part after the last slash counts: "src/net/load.cpp" is scored as
            // "load.cpp", so folder names do not match.
            const auto slash = path->rfind('/');
            s = std::max(s, name_score(slash == std::string::npos ? *path : path->substr(slash + 1), tokens));
          }
          if (s > 0) out.emplace_back(st.text(0), s);
        });
    if (!r) return fail_with(std::move(r.error()));
    // The cut has to follow the sort, because rows arrive in no useful order.
    std::stable_sort(out.begin(), out.end(), reads_hit_before);
    if (out.size() > limit) out.resize(limit);
    return out;
  });
}

// Compares the query with every stored vector of the model and keeps the best ones in a heap of at
// most limit entries, so memory does not grow with the table. A stored vector of another length
// scores 0 but may still fill spare room.
Answer<Hits> GraphStore::vector(std::string_view model, const std::vector<float>& query, std::size_t limit) {
  if (query.empty()) return Hits{};
  float sq = 0;
  for (float f : query) sq += f * f;
  // A zero query has no direction, and its norm would be a divisor of zero in cosine.
  if (limit == 0 || sq == 0) return Hits{};
  const float norm = std::sqrt(sq);
  return with_conn([&](Conn& c) -> Answer<Hits> {
    // A priority queue keeps at its top the element that orders last. With "comes before" as the
    // comparison, that is the weakest hit kept, the one to replace.
    auto worse = [](const std::pair<std::string, float>& a, const std::pair<std::string, float>& b) {
      return reads_hit_before(a, b);
    };
    std::priority_queue<std::pair<std::string, float>, std::vector<std::pair<std::string, float>>, decltype(worse)> top(worse);
    auto r = reads_rows(c, "vector", "SELECT chunk_id, vec FROM vectors WHERE model = ?1",
                        [&](Stmt& st) { st.bind(1, model); },
                        [&](Stmt& st) {
                          std::pair<std::string, float> hit{st.text(0), cosine(query, norm, st.blob(1))};
                          // With a limit of 2 and scores 0.9, 0.4 and 0.7, the first two fill the
                          // heap and 0.7 then replaces 0.4 at the top. Once the heap is full, a
                          // NaN score is turned away, because it would be ranked by id alone.
                          if (top.size() < limit) top.push(std::move(hit));
                          else if (!std::isnan(hit.second) && reads_hit_before(hit, top.top())) {
                            top.pop();
                            top.push(std::move(hit));
                          }
                        });
    if (!r) return fail_with(std::move(r.error()));
    Hits out;
    while (!top.empty()) {
      out.push_back(top.top());
      top.pop();
    }
    // The heap empties from weakest to strongest, so the list needs sorting into best-first order.
    std::stable_sort(out.begin(), out.end(), reads_hit_before);
    return out;
  });
}

// Serves the cached figures while this connection's change count stands still, and otherwise
// counts again.
Answer<Stats> GraphStore::stats() {
  // Read before counting starts. If a write lands meanwhile, the figures are filed under the older
  // number and the next call counts afresh.
  const std::int64_t changes = with_conn([](Conn& c) { return static_cast<std::int64_t>(sqlite3_total_changes(c.raw())); });
  {
    std::lock_guard lock(stats_mu_);
    if (stats_cache_ && stats_cache_->first == changes) return stats_cache_->second;
  }
  auto m = meta();
  if (!m) return fail_with(std::move(m.error()));
  // Takes the connection as a parameter, so the same counting runs on the read-only connection or
  // on the shared one.
  auto count = [&](Conn& c, Stats& s) -> Result<void> {
    // with_model must be true only when the SQL has a ?1 and the index meta names a model, since
    // the optional is dereferenced without a check.
    auto one = [&](std::string_view sql, std::uint64_t& into, bool with_model) -> Result<void> {
      return reads_rows(
          c, "stats", sql, [&](Stmt& st) { if (with_model) st.bind(1, *m->model); },
          [&](Stmt& st) { into = static_cast<std::uint64_t>(st.int64(0)); });
    };
    if (auto r = one("SELECT count(*) FROM nodes WHERE removed = 0", s.nodes, false); !r) return r;
    if (auto r = one("SELECT count(*) FROM edges WHERE " + std::string(kLiveEdges), s.edges, false); !r) return r;
    if (auto r = one("SELECT count(*) FROM chunks", s.chunks, false); !r) return r;
    if (m->model)
      if (auto r = one("SELECT count(*) FROM vectors WHERE model = ?1", s.embedded, true); !r) return r;
    if (auto r = reads_rows(c, "stats", "SELECT kind, count(*) FROM nodes WHERE removed = 0 GROUP BY kind", reads_none,
                            [&](Stmt& st) { s.per_kind[st.text(0)] += static_cast<std::uint64_t>(st.int64(1)); });
        !r)
      return r;
    return reads_rows(c, "stats", "SELECT source, count(*) FROM nodes WHERE removed = 0 GROUP BY source", reads_none,
                      [&](Stmt& st) {
                        // Adds instead of assigning, because two stored sources can become the
                        // same name once the scan prefix is gone.
                        s.per_source[std::string(provenance::strip_scan_prefix(st.text(0)))] +=
                            static_cast<std::uint64_t>(st.int64(1));
                      });
  };
  Stats s;
  // Counts on a connection of its own, so the shared one stays free during the long scans. BEGIN
  // puts all counts in one read transaction, so they describe the same state. If opening or BEGIN
  // fails, the shared connection does the work; an error during the counting itself is returned
  // without a second try.
  auto ro = sqlite::open_read_only(path_);
  Result<void> counted = fail(std::string());
  if (ro && (*ro)->exec("BEGIN")) counted = count(**ro, s);
  else counted = with_conn([&](Conn& c) { return count(c, s); });
  if (!counted) return fail_with(std::move(counted.error()));
  s.backend = "sqlite";
  s.vectors = s.embedded > 0 ? "brute" : "none";
  s.model = m->model;
  s.dims = m->dims;
  s.built_at = m->built_at;
  std::error_code ec;
  // The error_code form does not throw. On failure the returned size is meaningless, so a file
  // that is absent, such as the -wal file when there is none, counts as 0 bytes.
  const auto size = [&](const fs::path& p) {
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
  };
  s.bytes = size(path_) + size(fs::path(path_.string() + "-wal"));
  // The lock covers only the store into the cache, not the counting. Two callers may therefore
  // both count, and the later one's entry stays.
  std::lock_guard lock(stats_mu_);
  stats_cache_ = std::pair{changes, s};
  return s;
}

// Tells whether there are chunks, and vectors for this model. It uses the statistics cache when
// that is current but never fills it; otherwise EXISTS stops at the first row found, which is far
// cheaper than a count.
Answer<Presence> GraphStore::presence(std::string_view model) {
  const std::int64_t changes = with_conn([](Conn& c) { return static_cast<std::int64_t>(sqlite3_total_changes(c.raw())); });
  {
    std::lock_guard lock(stats_mu_);
    if (stats_cache_ && stats_cache_->first == changes)
      return Presence{stats_cache_->second.chunks > 0,
                      stats_cache_->second.embedded > 0 && stats_cache_->second.model == model};
  }
  auto m = meta();
  if (!m) return fail_with(std::move(m.error()));
  return with_conn([&](Conn& c) -> Answer<Presence> {
    Presence p;
    auto r = reads_rows(c, "presence", "SELECT EXISTS(SELECT 1 FROM chunks)", reads_none,
                        [&](Stmt& st) { p.chunks = st.int64(0) != 0; });
    if (!r) return fail_with(std::move(r.error()));
    // Vectors of a model other than the one recorded in the index meta are not looked up, which
    // agrees with the cached answer above.
    if (m->model == model) {
      auto v = reads_rows(c, "presence", "SELECT EXISTS(SELECT 1 FROM vectors WHERE model = ?1)",
                          [&](Stmt& st) { st.bind(1, model); }, [&](Stmt& st) { p.vectors = st.int64(0) != 0; });
      if (!v) return fail_with(std::move(v.error()));
    }
    return p;
  });
}

// A removed node reads the same as one that never existed: an empty optional, not an error.
Answer<std::optional<model::NodeRow>> GraphStore::node_row(std::string_view id) {
  return with_conn([&](Conn& c) -> Answer<std::optional<model::NodeRow>> {
    std::optional<model::NodeRow> out;
    auto r = reads_rows(c, "node",
                        "SELECT " + std::string(sqlite::kNodeColumns) + " FROM nodes WHERE id = ?1 AND removed = 0",
                        [&](Stmt& st) { st.bind(1, id); }, [&](Stmt& st) { out = sqlite::node_row_from(st); });
    if (!r) return fail_with(std::move(r.error()));
    return out;
  });
}

// An empty answer means no such edge, while false means that the edge exists but is not marked.
// Only a JSON true counts: the number 1 has the type 'integer' and gives false, and coalesce turns
// a missing key's NULL into 0. The edge's own removed flag is checked, but not its end nodes.
Answer<std::optional<bool>> GraphStore::edge_ambiguous(std::string_view src, std::string_view rel, std::string_view dst) {
  return with_conn([&](Conn& c) -> Answer<std::optional<bool>> {
    std::optional<bool> out;
    auto r = reads_rows(c, "edge_ambiguous",
                        "SELECT coalesce(json_type(props, '$.ambiguous') = 'true', 0) FROM edges WHERE src = ?1 AND rel "
                        "= ?2 AND dst = ?3 AND removed = 0",
                        [&](Stmt& st) { st.bind(1, src).bind(2, rel).bind(3, dst); },
                        [&](Stmt& st) { out = st.int64(0) != 0; });
    if (!r) return fail_with(std::move(r.error()));
    return out;
  });
}

// The outer optional says whether the edge exists, the inner one whether it has a text confidence.
// With "high" stored, the answer is "high"; with 0.8 or no such key, the CASE has no branch to
// take and gives NULL, so the edge is found but the inner value is empty.
Answer<std::optional<std::optional<std::string>>> GraphStore::edge_confidence(std::string_view src, std::string_view rel,
                                                                              std::string_view dst) {
  return with_conn([&](Conn& c) -> Answer<std::optional<std::optional<std::string>>> {
    std::optional<std::optional<std::string>> out;
    auto r = reads_rows(c, "edge_confidence",
                        "SELECT CASE WHEN json_type(props, '$.confidence') = 'text' THEN json_extract(props, "
                        "'$.confidence') END FROM edges WHERE src = ?1 AND rel = ?2 AND dst = ?3 AND removed = 0",
                        [&](Stmt& st) { st.bind(1, src).bind(2, rel).bind(3, dst); },
                        [&](Stmt& st) { out = st.opt_text(0); });
    if (!r) return fail_with(std::move(r.error()));
    return out;
  });
}

}  // namespace rez::sqlite_store

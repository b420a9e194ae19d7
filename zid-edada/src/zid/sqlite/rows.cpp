/*
 * Stores nodes, edges, chunks and events as SQLite rows and reads nodes and edges back. Scanned
 * writes (put_node, put_edge) skip rows that would not change and leave rows whose source starts
 * with agent: or person: alone unless the new source does too; authored writes and tombstones take
 * their revision from the caller and apply regardless of who wrote the row. Readers find columns
 * by name, so they accept any statement that returns some of them. Statements come from the
 * connection's cache, and failures come back under a context name. No function here begins a
 * transaction, so a caller that needs several statements to land together has to hold one.
 */
#include "zid/sqlite/rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/lexical/lexical.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/registry/registry.hpp"

namespace rez::sqlite {

using store::store_db::Stmt;

namespace {

template <class T>
Result<T> rows_fail(std::string_view ctx, const store::store_db::StoreDbError& e) {
  return fail(context_error(ctx, db_text(e)));
}

// Runs one statement; the context's error otherwise.
template <class Bind>
Result<void> rows_run(Conn& c, std::string_view ctx, std::string_view sql, Bind&& bind) {
  // The connection's statement cache: a batch runs these once per row.
  auto st = c.cached(sql);
  if (!st) return rows_fail<void>(ctx, st.error());
  // bind runs only once the statement is prepared, so the callers' lambdas need no check of their
  // own.
  bind(*st);
  if (auto r = st->run(); !r) return rows_fail<void>(ctx, r.error());
  return {};
}

// Gives the "prefix:name" form that authored writes store. An actor that does not parse ends the
// write before any SQL runs.
Result<std::string> rows_actor(std::string_view actor) {
  auto a = provenance::parse_actor(actor);
  if (!a) return fail_with(std::move(a.error()));
  return a->prefix + ":" + a->name;
}

// The columns of the given names, found in one pass over the statement's
// result columns (each the first column of its name, or -1 where none is),
// rather than a search of every column for each name of every row.
template <std::size_t N>
std::array<int, N> rows_columns(const Stmt& st, const std::array<std::string_view, N>& names) {
  // For names {id, rev} and a result with the columns rev, id, the answer is {1, 0}.
  std::array<int, N> at;
  at.fill(-1);
  const int count = sqlite3_column_count(st.raw());
  for (int i = 0; i < count; ++i) {
    const char* c = sqlite3_column_name(st.raw(), i);
    // SQLite returns a null name when it runs out of memory; a string_view must not be built from
    // it.
    if (!c) continue;
    const std::string_view name(c);
    for (std::size_t k = 0; k < N; ++k)
      if (at[k] < 0 && names[k] == name) {
        at[k] = i;
        break;
      }
  }
  return at;
}

// A row's columns by the index rows_columns found (-1: the row has none of
// that name): read as text, optional text, real or integer.
struct RowsAt {
  // A reference to the live statement: the values are those of the row it stands on, so read them
  // before the next step.
  Stmt& st;
  std::string text(int i) const { return i < 0 ? std::string() : st.text(i); }
  std::optional<std::string> opt(int i) const { return i < 0 ? std::nullopt : st.opt_text(i); }
  std::optional<double> real(int i) const { return i < 0 ? std::nullopt : st.opt_real(i); }
  // A null takes the default just as an absent column does.
  std::int64_t int64(int i, std::int64_t dflt) const { return i < 0 || st.is_null(i) ? dflt : st.int64(i); }
  json::Object object(int i) const {
    // An absent column reads as empty text. Whatever does not parse to an object ends as an empty
    // object, so bad props do not fail the read of the whole row.
    auto v = json::parse(text(i));
    if (v && v->is_object()) return std::move(*v->get_object());
    return {};
  }
};

}  // namespace

// The id depends on the three parts alone, so the same link gets the same id each time. Each part
// is preceded by its length to keep the borders: ("ab", "c", "d") gives "2:ab1:c1:d" and ("a",
// "bc", "d") gives "1:a2:bc1:d", where plain joining would make both "abcd". Changing this form
// changes the id of every link written later.
std::string edge_id(std::string_view src, std::string_view rel, std::string_view dst) {
  std::string key;
  for (std::string_view part : {src, rel, dst}) key.append(std::to_string(part.size())).append(":").append(part);
  return "e_" + graph_util::sha256_hex(key);
}

std::string json_text(const json::Value& v) { return json::write(v); }

// put_node and put_edge compare this text with the stored props, so the same object has to give
// the same text each time.
std::string object_text(const json::Object& o) { return o.empty() ? std::string("{}") : json::write(json::Value(o)); }

// Takes one of three ways: no write for an equal row, a narrow UPDATE when kind, status and source
// match, and the full upsert otherwise, which also covers a missing row. Both writes carry the
// same guard: a locked row, or one from an agent: or person: source, changes only if the new
// source is of those two kinds. A write held back by the guard still returns success.
Result<void> put_node(Conn& c, const model::Node& n) {
  const std::string locator = json_text(n.origin), props = object_text(n.props);
  // Normalized before the comparison below, since this is the form the row holds; comparing the
  // raw source could make an unchanged node look changed.
  const std::string source = provenance::normalize_actor(n.source);
  // A node scanned again with every value its row holds is left unwritten:
  // the upsert would change nothing (rev moves only with the hash), and one
  // read of the row costs less than an upsert that opens every index.
  bool same_keys = false;
  {
    // The block drops the read's statement handle before a write begins.
    auto st = c.cached(
        "SELECT kind, family, title, summary, status, locator, props, source, hash, valid_from, valid_to, updated_at "
        "FROM nodes WHERE id = ?1");
    if (!st) return rows_fail<void>("put_node", st.error());
    st->bind(1, n.id);
    auto row = st->step();
    if (!row) return rows_fail<void>("put_node", row.error());
    // *row is tested first, as there are no columns to read when the id has no row.
    if (*row && st->text(0) == n.kind && st->text(1) == n.family && st->text(2) == n.title &&
        st->text(3) == n.summary && st->opt_text(4) == n.status && st->text(5) == locator && st->text(6) == props &&
        st->text(7) == source && st->text(8) == n.hash && st->opt_text(9) == n.valid_from &&
        st->opt_text(10) == n.valid_to && st->text(11) == n.updated_at)
      return {};
    // The row is there with the kind, status and source it is sent with:
    // the write leaves out the columns the two indexes hold, which an upsert
    // naming them would rewrite (an index page each) under the same keys.
    same_keys = *row && st->text(0) == n.kind && st->opt_text(4) == n.status && st->text(7) == source;
  }
  if (same_keys)
    return rows_run(c, "put_node",
                    "UPDATE nodes SET family = ?2, title = ?3, summary = ?4, locator = ?5, props = ?6, hash = ?7, "
                    "valid_from = ?8, valid_to = ?9, updated_at = ?10,\n"
                    "rev = CASE WHEN ?7 != hash THEN rev + 1 ELSE rev END\n"
                    "WHERE id = ?1 AND ((locked = 0 AND source NOT LIKE 'agent:%' AND source NOT LIKE 'person:%')\n"
                    "OR ?11 LIKE 'agent:%' OR ?11 LIKE 'person:%')",
                    [&](Stmt& st) {
                      // These numbers differ from the upsert's: the hash is ?7 here and ?10 there.
                      // ?11 serves the guard alone, because the source is already equal. In an
                      // UPDATE, SQLite evaluates the right-hand sides against the old row, so rev
                      // still sees the old hash: rev 3 with a changed hash becomes 4, and with the
                      // same hash stays 3.
                      st.bind(1, n.id).bind(2, n.family).bind(3, n.title).bind(4, n.summary).bind(5, locator);
                      st.bind(6, props).bind(7, n.hash).bind(8, n.valid_from).bind(9, n.valid_to);
                      st.bind(10, n.updated_at).bind(11, source);
                    });
  return rows_run(c, "put_node",
                  "INSERT INTO nodes (id, kind, family, title, summary, status, locator, props, source, hash, valid_from, "
                  "valid_to, updated_at, created_by)\n"
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?9)\n"
                  "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, family = excluded.family, title = excluded.title, "
                  "summary = excluded.summary,\n"
                  "status = excluded.status, locator = excluded.locator, props = excluded.props, source = "
                  "excluded.source, hash = excluded.hash,\n"
                  "valid_from = excluded.valid_from, valid_to = excluded.valid_to, updated_at = excluded.updated_at,\n"
                  "rev = CASE WHEN excluded.hash != nodes.hash THEN nodes.rev + 1 ELSE nodes.rev END\n"
                  "WHERE (nodes.locked = 0 AND nodes.source NOT LIKE 'agent:%' AND nodes.source NOT LIKE 'person:%')\n"
                  "OR excluded.source LIKE 'agent:%' OR excluded.source LIKE 'person:%'",
                  [&](Stmt& st) {
                    // ?9 fills both source and created_by. created_by is not in the conflict
                    // clause, so the first writer stays on record when the source changes later.
                    // removed is not there either, so scanning a tombstoned node again does not
                    // bring it back.
                    st.bind(1, n.id).bind(2, n.kind).bind(3, n.family).bind(4, n.title).bind(5, n.summary);
                    st.bind(6, n.status).bind(7, locator).bind(8, props).bind(9, source).bind(10, n.hash);
                    st.bind(11, n.valid_from).bind(12, n.valid_to).bind(13, n.updated_at);
                  });
}

Result<void> put_edge(Conn& c, const model::Edge& e) { return put_edge(c, e, graph_util::now_rfc3339()); }

// Takes the time from the caller, so that many edges can share one updated_at. A stored agent: or
// person: edge is kept unless the new source is of those kinds, and success is returned either
// way.
Result<void> put_edge(Conn& c, const model::Edge& e, std::string_view now) {
  const std::string source = provenance::normalize_actor(e.source), props = object_text(e.props);
  // A link scanned again with the values it holds is left as it was written,
  // its updated_at too (no reader takes a link's updated_at): one read of the
  // row instead of an upsert that opens every index, so an unchanged rescan
  // writes no page.
  {
    auto st = c.cached("SELECT weight, props, source, valid_from, valid_to FROM edges WHERE src = ?1 AND rel = ?2 AND dst = ?3");
    if (!st) return rows_fail<void>("put_edge", st.error());
    st->bind(1, e.from).bind(2, e.rel).bind(3, e.to);
    auto row = st->step();
    if (!row) return rows_fail<void>("put_edge", row.error());
    // Widening a float to a double is exact, and the write below binds the same widened value, so
    // a weight such as 0.1f compares equal when read back.
    if (*row && st->real(0) == static_cast<double>(e.weight) && st->text(1) == props && st->text(2) == source &&
        st->opt_text(3) == e.valid_from && st->opt_text(4) == e.valid_to)
      return {};
  }
  return rows_run(c, "put_edge",
                  "INSERT INTO edges (id, src, dst, rel, weight, props, source, valid_from, valid_to, updated_at, "
                  "created_by)\n"
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?7)\n"
                  "ON CONFLICT(src, rel, dst) DO UPDATE SET weight = excluded.weight, props = excluded.props, source = "
                  "excluded.source,\n"
                  "valid_from = excluded.valid_from, valid_to = excluded.valid_to, updated_at = excluded.updated_at\n"
                  "WHERE (edges.source NOT LIKE 'agent:%' AND edges.source NOT LIKE 'person:%') OR excluded.source "
                  "LIKE 'agent:%' OR excluded.source LIKE 'person:%'",
                  [&](Stmt& st) {
                    // The conflict is on (src, rel, dst), so an existing row keeps its id, and
                    // created_by stays too. rev and removed are not written: a scan neither counts
                    // as a revision of a link nor revives a removed one.
                    st.bind(1, edge_id(e.from, e.rel, e.to)).bind(2, e.from).bind(3, e.to).bind(4, e.rel);
                    st.bind_real(5, static_cast<double>(e.weight)).bind(6, props);
                    st.bind(7, source).bind(8, e.valid_from).bind(9, e.valid_to).bind(10, now);
                  });
}

namespace {

// The insert is split around its value list, so that the one-row and many-row statements share the
// same head and conflict clause.
constexpr std::string_view kChunkInsert = "INSERT INTO chunks (id, node_id, ord, text, hash, meta, lex) VALUES ";
constexpr std::string_view kChunkUpsert =
    "\nON CONFLICT(id) DO UPDATE SET node_id = excluded.node_id, ord = excluded.ord, text = excluded.text, "
    "hash = excluded.hash,\nmeta = excluded.meta, lex = excluded.lex";

// Binds one chunk's seven values from parameter at + 1 on.
void bind_chunk(Stmt& st, int at, const model::Chunk& ch) {
  // A chunk without an id gets one from its node and position. rewrite_chunks falls back the same
  // way, so both reach the same row.
  st.bind(at + 1, ch.id.empty() ? model::chunk_id(ch.node_id, ch.ord) : ch.id).bind(at + 2, ch.node_id);
  st.bind(at + 3, static_cast<std::int64_t>(ch.ord)).bind(at + 4, ch.text).bind(at + 5, ch.hash);
  // lex is always made from text here, so the two cannot drift apart: the index searches the
  // tokens, joined by spaces, not the text itself.
  st.bind(at + 6, object_text(ch.meta)).bind(at + 7, text::join(lexical::tokenize(ch.text), " "));
}

}  // namespace

Result<void> put_chunk(Conn& c, const model::Chunk& ch) {
  // Built once, on the first call; later calls hand the cache the same text.
  static const std::string sql = std::string(kChunkInsert) + "(?1, ?2, ?3, ?4, ?5, ?6, ?7)" + std::string(kChunkUpsert);
  return rows_run(c, "put_chunk", sql, [&](Stmt& st) { bind_chunk(st, 0, ch); });
}

namespace {

// Each statement that writes the full-text table through the chunk triggers
// makes it flush its pending entries as a new segment, so chunk rows go in
// hundreds to a statement: sql_for(rows) is the text of a statement of that
// many rows of `width` parameters, bind_row(stmt, first parameter - 1, chunk)
// binds one. Rows of one statement are taken in order.
template <class Sql, class BindRow>
Result<void> rows_grouped(Conn& c, const std::vector<const model::Chunk*>& chunks, int width, Sql&& sql_for,
                          BindRow&& bind_row) {
  constexpr std::size_t kRows = 500;
  // A library built with a low parameter limit takes fewer rows at a time.
  const int vars = sqlite3_limit(c.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t per =
      std::clamp<std::size_t>(vars > 0 ? static_cast<std::size_t>(vars / width) : 1, 1, kRows);
  // With 1200 chunks and room for 500 rows, the statements take 500, 500 and 200. With a limit of
  // 999 parameters, a width of 7 allows 142 rows and a width of 5 allows 199. No chunks means no
  // statement and success.
  for (std::size_t at = 0; at < chunks.size(); at += per) {
    const std::size_t rows = std::min(per, chunks.size() - at);
    auto r = rows_run(c, "put_chunk", sql_for(rows), [&](Stmt& st) {
      // Row i starts after the parameters of the rows before it: at width 7 the second row binds 8
      // to 14.
      for (std::size_t i = 0; i < rows; ++i) bind_row(st, static_cast<int>(i) * width, *chunks[at + i]);
    });
    // Stops at the first failure. Groups already run are not undone here; that is up to the
    // caller's transaction.
    if (!r) return r;
  }
  return {};
}

// Repeats one row's placeholders with commas between: three rows of "(?, ?)" give "(?, ?), (?, ?),
// (?, ?)". The two extra bytes reserved per row are for the separator.
std::string rows_values(std::size_t rows, std::string_view row) {
  std::string out;
  out.reserve(rows * (row.size() + 2));
  for (std::size_t i = 0; i < rows; ++i) out.append(i ? ", " : "").append(row);
  return out;
}

}  // namespace

Result<void> put_chunks(Conn& c, const std::vector<const model::Chunk*>& chunks) {
  // A later chunk of the same id wins as it does one statement at a time.
  static const std::string one = std::string(kChunkInsert) + "(?1, ?2, ?3, ?4, ?5, ?6, ?7)" + std::string(kChunkUpsert);
  return rows_grouped(
      c, chunks, 7,
      [](std::size_t rows) {
        // One row takes put_chunk's own statement.
        if (rows == 1) return one;
        // Plain ? marks are numbered from 1, left to right, which is the numbering bind_chunk
        // counts on.
        return std::string(kChunkInsert) + rows_values(rows, "(?, ?, ?, ?, ?, ?, ?)") + std::string(kChunkUpsert);
      },
      bind_chunk);
}

// For chunks that already have rows under the same node and position: an id without a row updates
// nothing and is not reported. Give each id once, since SQLite does not promise which row an
// UPDATE FROM takes when several match.
Result<void> rewrite_chunks(Conn& c, const std::vector<const model::Chunk*>& chunks) {
  // node_id and ord are not written, so the (node_id, ord) index keeps its
  // entries; the chunk triggers bring the full-text index along as for any
  // update.
  return rows_grouped(
      c, chunks, 5,
      [](std::size_t rows) {
        // SQLite names the columns of a VALUES list column1, column2 and so on, so the order here
        // must match the binds below: id, text, hash, meta, lex.
        return "UPDATE chunks SET text = v.column2, hash = v.column3, meta = v.column4, lex = v.column5 FROM (VALUES " +
               rows_values(rows, "(?, ?, ?, ?, ?)") + ") AS v WHERE chunks.id = v.column1";
      },
      [](Stmt& st, int at, const model::Chunk& ch) {
        st.bind(at + 1, ch.id.empty() ? model::chunk_id(ch.node_id, ch.ord) : ch.id).bind(at + 2, ch.text);
        st.bind(at + 3, ch.hash).bind(at + 4, object_text(ch.meta)).bind(at + 5, text::join(lexical::tokenize(ch.text), " "));
      });
}

// Reads the row the statement stands on, without stepping it. Absent columns become empty text,
// empty optionals or the defaults given below, so a narrower SELECT works as well.
StoredNode node_from_row(Stmt& st) {
  // The columns found once for the row, not searched for name by name:
  // each search asks SQLite for every column's name under its lock.
  static constexpr std::array<std::string_view, 19> names{
      "id",         "kind",     "family",     "title",      "summary", "status",  "locator",
      "props",      "source",   "hash",       "updated_at", "valid_from", "valid_to", "created_by",
      "confidence", "via",      "removed",    "locked",     "rev"};
  // The numbers used on at below are positions in names, not in the result. A name added in the
  // middle of the list shifts each one after it.
  const auto at = rows_columns(st, names);
  const RowsAt row{st};
  StoredNode s;
  model::Node& n = s.node;
  n.id = row.text(at[0]);
  n.kind = row.text(at[1]);
  n.family = row.text(at[2]);
  n.title = row.text(at[3]);
  n.summary = row.text(at[4]);
  n.status = row.opt(at[5]);
  auto loc = json::parse(row.text(at[6]));
  // A locator that does not parse becomes a default value instead of failing the read.
  n.origin = loc ? std::move(*loc) : json::Value();
  n.props = row.object(at[7]);
  n.source = row.text(at[8]);
  n.hash = row.text(at[9]);
  n.updated_at = row.text(at[10]);
  n.valid_from = row.opt(at[11]);
  n.valid_to = row.opt(at[12]);
  s.created_by = row.opt(at[13]);
  s.confidence = row.real(at[14]);
  s.via = row.opt(at[15]);
  s.removed = row.int64(at[16], 0) != 0;
  s.locked = row.int64(at[17], 0) != 0;
  // Without a rev the row counts as revision 1, not 0.
  s.rev = row.int64(at[18], 1);
  return s;
}

// Lets a loop over many rows look the columns up once and pass the result to node_row_from for
// each row.
NodeRowColumns node_row_columns(const Stmt& st) {
  static constexpr std::array<std::string_view, 9> names{"id",     "kind",   "family",  "title",     "summary",
                                                         "status", "source", "locator", "updated_at"};
  return rows_columns(st, names);
}

model::NodeRow node_row_from(Stmt& st) { return node_row_from(st, node_row_columns(st)); }

// at has to come from node_row_columns on a statement with the same columns, as the indexes are
// used unchecked apart from -1.
model::NodeRow node_row_from(Stmt& st, const NodeRowColumns& at) {
  const auto text = [&](std::size_t k) { return at[k] < 0 ? std::string() : st.text(at[k]); };
  model::NodeRow n;
  n.id = text(0);
  n.kind = text(1);
  n.family = text(2);
  n.title = text(3);
  n.summary = text(4);
  n.status = at[5] < 0 ? std::nullopt : st.opt_text(at[5]);
  // Unlike node_from_row, this strips the scan prefix, so the source here may differ from the
  // stored text and should not be compared with it.
  n.source = std::string(provenance::strip_scan_prefix(text(6)));
  // Most nodes have no locator: its empty object needs no parse.
  if (const std::string loc_text = text(7); loc_text == "{}") {
    n.origin = json::Value(json::Object());
  } else {
    auto loc = json::parse(loc_text);
    n.origin = loc ? std::move(*loc) : json::Value();
  }
  n.updated_at = text(8);
  return n;
}

StoredEdge edge_from_row(Stmt& st) {
  static constexpr std::array<std::string_view, 14> names{
      "id",       "src",        "dst",        "rel", "weight",  "props",   "source",
      "valid_from", "valid_to", "created_by", "confidence", "via", "removed", "rev"};
  const auto at = rows_columns(st, names);
  const RowsAt row{st};
  StoredEdge s;
  model::Edge& e = s.edge;
  e.id = row.text(at[0]);
  e.from = row.text(at[1]);
  e.to = row.text(at[2]);
  e.rel = row.text(at[3]);
  // A weight that is null or not selected counts as 1.0, so such a link is not read as weightless.
  e.weight = static_cast<float>(row.real(at[4]).value_or(1.0));
  e.props = row.object(at[5]);
  e.source = row.text(at[6]);
  e.valid_from = row.opt(at[7]);
  e.valid_to = row.opt(at[8]);
  s.created_by = row.opt(at[9]);
  s.confidence = row.real(at[10]);
  s.via = row.opt(at[11]);
  s.removed = row.int64(at[12], 0) != 0;
  s.rev = row.int64(at[13], 1);
  return s;
}

// The look-ups by key take their statement from the connection's cache: a
// node read is a handful of microseconds of SQLite, and parsing its text
// again for every call would cost more than the read.
Result<std::optional<StoredNode>> get_node(Conn& c, std::string_view id) {
  // Tombstoned rows are returned too; callers tell them by the removed flag. SELECT * is fine here
  // because columns are found by name, not by position.
  auto st = c.cached("SELECT * FROM nodes WHERE id = ?1");
  if (!st) return rows_fail<std::optional<StoredNode>>("get_node", st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return rows_fail<std::optional<StoredNode>>("get_node", row.error());
  // No such id is a success with an empty optional; an error means that the read itself failed.
  if (!*row) return std::optional<StoredNode>();
  return std::optional<StoredNode>(node_from_row(*st));
}

Result<std::optional<StoredEdge>> get_edge(Conn& c, std::string_view src, std::string_view rel,
                                                        std::string_view dst) {
  auto st = c.cached("SELECT * FROM edges WHERE src = ?1 AND rel = ?2 AND dst = ?3");
  if (!st) return rows_fail<std::optional<StoredEdge>>("get_edge", st.error());
  st->bind(1, src).bind(2, rel).bind(3, dst);
  auto row = st->step();
  if (!row) return rows_fail<std::optional<StoredEdge>>("get_edge", row.error());
  if (!*row) return std::optional<StoredEdge>();
  return std::optional<StoredEdge>(edge_from_row(*st));
}

// Writes on behalf of a named actor. Unlike put_node it has no guard and no comparison: it
// replaces even a locked row, and stores the rev it is given rather than counting up. Optional
// fields left out keep what an existing row holds.
Result<void> put_authored_node(Conn& c, const AuthoredNodeWrite& w) {
  auto actor = rows_actor(w.actor);
  if (!actor) return fail_with(std::move(actor.error()));
  const std::string prefix(model::kind_of(*actor));
  // Used for a new row, or when the caller gave a value; an existing row otherwise keeps its own,
  // as ?19 decides.
  const double confidence = w.confidence.value_or(provenance::actor_confidence(prefix));
  const model::Node& n = w.node;
  return rows_run(
      c, "put_authored_node",
      "INSERT INTO nodes (id, kind, family, title, summary, status, locator, props, source, hash, valid_from, valid_to, "
      "updated_at,\n"
      "created_by, confidence, via, removed, locked, rev)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, COALESCE(?21, ?9), ?14, ?15, ?16, ?17, ?18)\n"
      "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, family = excluded.family, title = excluded.title, summary = "
      "excluded.summary,\n"
      "status = excluded.status, locator = excluded.locator, props = excluded.props, hash = excluded.hash,\n"
      "source = excluded.source,\n"
      "valid_from = excluded.valid_from, valid_to = excluded.valid_to, updated_at = excluded.updated_at,\n"
      "confidence = CASE WHEN ?19 THEN excluded.confidence ELSE nodes.confidence END,\n"
      "via = COALESCE(?15, nodes.via), removed = excluded.removed,\n"
      "locked = CASE WHEN ?20 THEN excluded.locked ELSE nodes.locked END, rev = excluded.rev",
      [&](Stmt& st) {
        st.bind(1, n.id).bind(2, n.kind).bind(3, n.family).bind(4, n.title).bind(5, n.summary).bind(6, n.status);
        st.bind(7, json_text(n.origin)).bind(8, json_text(json::Value(n.props))).bind(9, *actor).bind(10, n.hash);
        st.bind(11, n.valid_from).bind(12, n.valid_to).bind(13, n.updated_at).bind_real(14, confidence);
        st.bind(15, w.via).bind(16, std::int64_t{w.removed ? 1 : 0}).bind(17, std::int64_t{w.locked.value_or(false)});
        // ?19 and ?20 say whether confidence and locked were given at all, which the bound values
        // cannot show. With locked left out, ?17 is 0 and ?20 is 0: a new row starts unlocked,
        // while a locked row stays locked. With locked set to false, ?20 is 1 and the row is
        // unlocked.
        st.bind(18, w.rev).bind(19, std::int64_t{w.confidence ? 1 : 0}).bind(20, std::int64_t{w.locked ? 1 : 0});
        // When null, COALESCE puts the actor in its place. It matters for a new row only, as the
        // update leaves created_by alone.
        st.bind(21, w.created_by);
      });
}

// Writes the link and brings it back if it was tombstoned. A revived link starts afresh:
// created_by, confidence and via come from this write. A live one keeps its created_by, and its
// confidence and via unless new ones are given.
Result<void> put_authored_edge(Conn& c, const AuthoredEdgeWrite& w) {
  auto actor = rows_actor(w.actor);
  if (!actor) return fail_with(std::move(actor.error()));
  const double confidence = w.confidence.value_or(provenance::actor_confidence(model::kind_of(*actor)));
  const model::Edge& e = w.edge;
  return rows_run(
      c, "put_authored_edge",
      "INSERT INTO edges (id, src, dst, rel, weight, props, source, valid_from, valid_to, updated_at, created_by, "
      "confidence, via, removed, rev)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?7, ?11, ?12, 0, ?13)\n"
      "ON CONFLICT(src, rel, dst) DO UPDATE SET weight = excluded.weight, props = excluded.props, source = "
      "excluded.source,\n"
      "valid_from = excluded.valid_from, valid_to = excluded.valid_to, updated_at = excluded.updated_at,\n"
      "created_by = CASE WHEN edges.removed = 1 THEN excluded.created_by ELSE COALESCE(edges.created_by, "
      "excluded.created_by) END,\n"
      "confidence = CASE WHEN ?14 OR edges.removed = 1 THEN excluded.confidence ELSE edges.confidence END,\n"
      "via = COALESCE(?12, CASE WHEN edges.removed = 1 THEN NULL ELSE edges.via END), removed = 0, rev = excluded.rev",
      [&](Stmt& st) {
        st.bind(1, edge_id(e.from, e.rel, e.to)).bind(2, e.from).bind(3, e.to).bind(4, e.rel);
        st.bind_real(5, static_cast<double>(e.weight)).bind(6, json_text(json::Value(e.props))).bind(7, *actor);
        st.bind(8, e.valid_from).bind(9, e.valid_to).bind(10, graph_util::now_rfc3339()).bind_real(11, confidence);
        // The update's right-hand sides see the row as it was, so edges.removed = 1 still holds
        // while removed is being set to 0. With no via given, a removed link's old via becomes
        // NULL and a live link's stays.
        st.bind(12, w.via).bind(13, w.rev).bind(14, std::int64_t{w.confidence ? 1 : 0});
      });
}

// Marks the node removed, drops its vectors and chunks, then marks its authored links. An id with
// no row gets one that is removed from the start, with the id as its title. On an existing row,
// source and created_by stay as they were, so the actor is stored only on a new row.
Result<void> tombstone_node(Conn& c, std::string_view id, std::string_view actor_text,
                                         const std::optional<std::string>& via, std::int64_t rev) {
  auto actor = rows_actor(actor_text);
  if (!actor) return fail_with(std::move(actor.error()));
  const std::string kind(model::kind_of(id));
  // The kind comes from the id alone. One the registry does not know gives a null pointer and is
  // stored with an empty family.
  const registry::Kind* k = registry::kind(kind);
  const std::string now = graph_util::now_rfc3339();
  if (auto r = rows_run(c, "tombstone_node",
                        "INSERT INTO nodes (id, kind, family, title, source, created_by, via, removed, updated_at, rev)\n"
                        "VALUES (?1, ?2, ?3, ?1, ?4, ?4, ?5, 1, ?6, ?7)\n"
                        "ON CONFLICT(id) DO UPDATE SET removed = 1, via = COALESCE(?5, nodes.via), updated_at = ?6, rev "
                        "= ?7",
                        [&](Stmt& st) {
                          st.bind(1, id).bind(2, kind).bind(3, k ? k->family : std::string()).bind(4, *actor);
                          st.bind(5, via).bind(6, now).bind(7, rev);
                        });
      !r)
    return r;
  // Has to come before the chunks are deleted: the subquery finds the vectors through the chunk
  // rows, and would find none afterwards.
  if (auto r = rows_run(c, "tombstone vectors",
                        "DELETE FROM vectors WHERE chunk_id IN (SELECT id FROM chunks WHERE node_id = ?1)",
                        [&](Stmt& st) { st.bind(1, id); });
      !r)
    return r;
  if (auto r = rows_run(c, "tombstone chunks", "DELETE FROM chunks WHERE node_id = ?1", [&](Stmt& st) { st.bind(1, id); });
      !r)
    return r;
  // Only links from agent: or person: sources are marked; others keep their state. Each goes up by
  // one from its own rev, not to the node's. The test for removed = 0 keeps a repeated call from
  // raising the rev of links already marked.
  return rows_run(c, "tombstone edges",
                  "UPDATE edges SET removed = 1, rev = rev + 1, updated_at = ?2 WHERE (src = ?1 OR dst = ?1) AND removed "
                  "= 0 AND (source LIKE 'agent:%' OR source LIKE 'person:%')",
                  [&](Stmt& st) { st.bind(1, id).bind(2, now); });
}

// Returns true when this call made the link removed, and false when it already was, in which case
// its via, time and rev stay untouched.
Result<bool> tombstone_edge(Conn& c, std::string_view src, std::string_view rel, std::string_view dst,
                                         std::string_view actor_text, const std::optional<std::string>& via,
                                         std::int64_t rev) {
  auto actor = rows_actor(actor_text);
  if (!actor) return fail_with(std::move(actor.error()));
  auto stored = get_edge(c, src, rel, dst);
  if (!stored) return fail_with(std::move(stored.error()));
  const std::string now = graph_util::now_rfc3339();
  // A link never stored still gets a row, removed from the start. put_edge does not write removed
  // on a conflict, so a later scan of that link leaves it removed.
  if (!*stored) {
    auto r = rows_run(c, "tombstone_edge",
                      "INSERT INTO edges (id, src, dst, rel, source, created_by, via, removed, updated_at, rev) VALUES "
                      "(?1, ?2, ?3, ?4, ?5, ?5, ?6, 1, ?7, ?8)",
                      [&](Stmt& st) {
                        st.bind(1, edge_id(src, rel, dst)).bind(2, src).bind(3, dst).bind(4, rel).bind(5, *actor);
                        st.bind(6, via).bind(7, now).bind(8, rev);
                      });
    if (!r) return fail_with(std::move(r.error()));
    return true;
  }
  if ((*stored)->removed) return false;
  auto r = rows_run(c, "tombstone_edge",
                    "UPDATE edges SET removed = 1, via = COALESCE(?4, via), updated_at = ?5, rev = ?6 WHERE src = ?1 AND "
                    "rel = ?2 AND dst = ?3",
                    [&](Stmt& st) {
                      // Here rel is ?2 and dst is ?3, while the insert above has dst as ?3 and rel
                      // as ?4; the binds are not interchangeable.
                      st.bind(1, src).bind(2, rel).bind(3, dst).bind(4, via).bind(5, now).bind(6, rev);
                    });
  if (!r) return fail_with(std::move(r.error()));
  return true;
}

// Adds one event stamped with the current time and returns its row id. The actor is stored as
// given, without the parsing that authored writes do.
Result<std::int64_t> append_event(Conn& c, std::string_view actor, std::string_view kind,
                                               std::string_view subject, const json::Value& payload) {
  auto r = rows_run(c, "append_event",
                    "INSERT INTO events (at, actor, kind, subject, payload) VALUES (?1, ?2, ?3, ?4, ?5)", [&](Stmt& st) {
                      st.bind(1, graph_util::now_rfc3339()).bind(2, actor).bind(3, kind).bind(4, subject);
                      st.bind(5, json_text(payload));
                    });
  if (!r) return fail_with(std::move(r.error()));
  // Belongs to the insert just made on this connection, so it must be read before anything else
  // inserts through c.
  return c.last_insert_rowid();
}

}  // namespace rez::sqlite

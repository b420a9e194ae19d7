/*
 * Brings a database from the schema it holds to the newest one by running SQL scripts in ascending
 * order, each in its own write transaction. The version comes from the meta table, where a missing
 * table, row or number counts as 0 and makes every script pending. A newer schema or a database
 * made for another scope is refused before anything is written. For each pending script the write
 * lock is taken, the version is read again, the script runs, and its version is recorded in the
 * same commit. A failure undoes only the script at hand, so the next call resumes there.
 */
#include <charconv>

#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/sqlite/sqlite.hpp"

namespace rez::sqlite {

namespace {

// The base tables. chunks keeps an integer rowid because the full-text table stores no text of its
// own and refers back to chunks by that number. The triggers keep the two in step: such an index
// can only drop an entry when given the old text, so an update sends 'delete' with the old row's
// values before inserting the new ones. UNIQUE (src, rel, dst) allows one edge per pair of ends
// and relation. No foreign keys link the tables, so code that deletes a node must delete its
// chunks, vectors and edges too.
constexpr std::string_view kMigration1 = R"SQL(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE nodes (
  id         TEXT PRIMARY KEY,
  kind       TEXT NOT NULL,
  family     TEXT NOT NULL DEFAULT '',
  title      TEXT NOT NULL DEFAULT '',
  summary    TEXT NOT NULL DEFAULT '',
  status     TEXT,
  locator    TEXT NOT NULL DEFAULT '{}',
  props      TEXT NOT NULL DEFAULT '{}',
  source     TEXT NOT NULL,
  created_by TEXT,
  confidence REAL,
  via        TEXT,
  removed    INTEGER NOT NULL DEFAULT 0,
  locked     INTEGER NOT NULL DEFAULT 0,
  hash       TEXT NOT NULL DEFAULT '',
  valid_from TEXT,
  valid_to   TEXT,
  updated_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX nodes_kind ON nodes (kind, status);
CREATE INDEX nodes_source ON nodes (source);
CREATE TABLE edges (
  id         TEXT PRIMARY KEY,
  src        TEXT NOT NULL,
  dst        TEXT NOT NULL,
  rel        TEXT NOT NULL,
  weight     REAL NOT NULL DEFAULT 1.0,
  props      TEXT NOT NULL DEFAULT '{}',
  source     TEXT NOT NULL,
  created_by TEXT,
  confidence REAL,
  via        TEXT,
  removed    INTEGER NOT NULL DEFAULT 0,
  valid_from TEXT,
  valid_to   TEXT,
  updated_at TEXT NOT NULL,
  UNIQUE (src, rel, dst)
) WITHOUT ROWID;
CREATE INDEX edges_src ON edges (src, rel);
CREATE INDEX edges_dst ON edges (dst, rel);
CREATE INDEX edges_source ON edges (source);
CREATE TABLE chunks (
  rowid   INTEGER PRIMARY KEY,
  id      TEXT NOT NULL UNIQUE,
  node_id TEXT NOT NULL,
  ord     INTEGER NOT NULL,
  text    TEXT NOT NULL,
  hash    TEXT NOT NULL DEFAULT '',
  meta    TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX chunks_node ON chunks (node_id, ord);
CREATE VIRTUAL TABLE chunks_fts USING fts5 (text, content = 'chunks', content_rowid = 'rowid', tokenize = 'unicode61');
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts (rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO chunks_fts (rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TABLE vectors (
  chunk_id TEXT NOT NULL,
  model    TEXT NOT NULL,
  dims     INTEGER NOT NULL,
  hash     TEXT NOT NULL DEFAULT '',
  vec      BLOB NOT NULL,
  PRIMARY KEY (chunk_id, model)
) WITHOUT ROWID;
CREATE TABLE events (
  seq     INTEGER PRIMARY KEY AUTOINCREMENT,
  at      TEXT NOT NULL,
  actor   TEXT NOT NULL,
  kind    TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '{}'
);
)SQL";

// Moves the full-text index from text to the new lex column. The triggers go before the chunks are
// deleted, or each deletion would write to an index that is already dropped. Old chunks have no
// lex value, so they and their vectors are cleared rather than converted. The doubled quotes pass
// '_' as a token character, which keeps a name such as user_id one word. Sources without a colon
// then gain a prefix, "code" becoming "scan:code", and only afterwards fill an empty created_by,
// so both columns hold the prefixed form.
constexpr std::string_view kMigration2 = R"SQL(
ALTER TABLE chunks ADD COLUMN lex TEXT NOT NULL DEFAULT '';
DROP TRIGGER IF EXISTS chunks_ai;
DROP TRIGGER IF EXISTS chunks_ad;
DROP TRIGGER IF EXISTS chunks_au;
DROP TABLE IF EXISTS chunks_fts;
DELETE FROM vectors;
DELETE FROM chunks;
DELETE FROM meta WHERE key = 'index_meta';
CREATE VIRTUAL TABLE chunks_fts USING fts5 (lex, content = 'chunks', content_rowid = 'rowid', tokenize = 'unicode61 tokenchars ''_''');
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts (rowid, lex) VALUES (new.rowid, new.lex);
END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, lex) VALUES ('delete', old.rowid, old.lex);
END;
CREATE TRIGGER chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, lex) VALUES ('delete', old.rowid, old.lex);
  INSERT INTO chunks_fts (rowid, lex) VALUES (new.rowid, new.lex);
END;
INSERT INTO chunks_fts (chunks_fts) VALUES ('rebuild');
UPDATE nodes SET source = 'scan:' || source WHERE source NOT LIKE '%:%';
UPDATE edges SET source = 'scan:' || source WHERE source NOT LIKE '%:%';
UPDATE nodes SET created_by = source WHERE created_by IS NULL;
UPDATE edges SET created_by = source WHERE created_by IS NULL;
)SQL";

// SQLite accepts a NOT NULL column on a table with rows only with a default that is not null;
// existing rows then read as revision 1.
constexpr std::string_view kMigration3 = R"SQL(
ALTER TABLE nodes ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE edges ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
)SQL";

// Rows of nodes, edges, layers and tours are keyed by generation first, so several generations can
// lie side by side, and app_current names one of them. Its CHECK (id = 1) limits that table to a
// single row. Nothing cascades: dropping a generation means deleting its rows from each table. The
// allowed statuses, modes, directions and sources are stored with the tables, so a new value needs
// a later script as well as new code.
constexpr std::string_view kMigration4 = R"SQL(
CREATE TABLE app_generation (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  status         TEXT NOT NULL CHECK (status IN ('building','ready','failed')),
  commit_hash    TEXT,
  started_at     TEXT NOT NULL,
  finished_at    TEXT,
  files_analysed INTEGER NOT NULL DEFAULT 0,
  nodes          INTEGER NOT NULL DEFAULT 0,
  edges          INTEGER NOT NULL DEFAULT 0,
  spend_usd      REAL NOT NULL DEFAULT 0,
  spend_tokens   INTEGER NOT NULL DEFAULT 0,
  mode           TEXT NOT NULL DEFAULT 'full' CHECK (mode IN ('full','incremental','deterministic','import')),
  actor          TEXT,
  note           TEXT,
  error          TEXT,
  pruned         INTEGER NOT NULL DEFAULT 0,
  project_info   TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE app_node (
  generation     INTEGER NOT NULL,
  id             TEXT NOT NULL,
  type           TEXT NOT NULL,
  name           TEXT NOT NULL,
  file_path      TEXT,
  line_start     INTEGER,
  line_end       INTEGER,
  summary        TEXT NOT NULL DEFAULT '',
  tags           TEXT NOT NULL DEFAULT '[]',
  complexity     TEXT CHECK (complexity IS NULL OR complexity IN ('simple','moderate','complex')),
  language_notes TEXT,
  meta           TEXT NOT NULL DEFAULT '{}',
  source         TEXT NOT NULL DEFAULT 'scan' CHECK (source IN ('scan','person','agent')),
  source_project TEXT,
  layer          TEXT,
  locked         INTEGER NOT NULL DEFAULT 0,
  retired        INTEGER NOT NULL DEFAULT 0,
  updated_at     TEXT NOT NULL,
  PRIMARY KEY (generation, id)
) WITHOUT ROWID;
CREATE INDEX app_node_type ON app_node (generation, type);
CREATE INDEX app_node_path ON app_node (generation, file_path);
CREATE INDEX app_node_layer ON app_node (generation, layer);
CREATE INDEX app_node_project ON app_node (generation, source_project);
CREATE TABLE app_edge (
  generation     INTEGER NOT NULL,
  src            TEXT NOT NULL,
  dst            TEXT NOT NULL,
  type           TEXT NOT NULL,
  direction      TEXT NOT NULL DEFAULT 'forward' CHECK (direction IN ('forward','backward','bidirectional')),
  weight         REAL NOT NULL DEFAULT 1.0,
  description    TEXT,
  source         TEXT NOT NULL DEFAULT 'scan' CHECK (source IN ('scan','person','agent')),
  source_project TEXT,
  ord            INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (generation, src, type, dst)
) WITHOUT ROWID;
CREATE INDEX app_edge_dst ON app_edge (generation, dst, type);
CREATE INDEX app_edge_type ON app_edge (generation, type);
CREATE TABLE app_layer (
  generation  INTEGER NOT NULL,
  id          TEXT NOT NULL,
  ord         INTEGER NOT NULL DEFAULT 0,
  name        TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  node_ids    TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (generation, id)
) WITHOUT ROWID;
CREATE TABLE app_tour (
  generation      INTEGER NOT NULL,
  ord             INTEGER NOT NULL,
  title           TEXT NOT NULL,
  description     TEXT NOT NULL DEFAULT '',
  node_ids        TEXT NOT NULL DEFAULT '[]',
  language_lesson TEXT,
  PRIMARY KEY (generation, ord)
) WITHOUT ROWID;
CREATE TABLE app_current (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL
);
)SQL";

struct Migration {
  std::int64_t version;
  std::string_view sql;
};
// Must stay in ascending order, as migrate walks it once from the front. A new script also needs
// kSchemaVersion raised, or a database it has migrated is refused at the next call as too new. An
// edit to a script does not reach databases already past it.
constexpr Migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}, {3, kMigration3}, {4, kMigration4}};

}  // namespace

std::string context_error(std::string_view context, std::string_view cause) {
  return std::string(context) + ": " + std::string(cause);
}

std::string db_text(const store::store_db::StoreDbError& e) { return e.text; }

// Fails only when SQLite does; a database without a usable version gives 0.
Result<std::int64_t> schema_version(Conn& c) {
  auto fail_here = [](const store::store_db::StoreDbError& e) {
    return fail(context_error("schema_version", db_text(e)));
  };
  // Looks for the table first, because preparing a SELECT on a missing table is an error, and a
  // new, empty file has to give 0.
  auto has = c.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
  if (!has) return fail_here(has.error());
  auto row = has->step();
  if (!row) return fail_here(row.error());
  if (!*row || has->int64(0) < 1) return std::int64_t{0};
  auto st = c.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!st) return fail_here(st.error());
  auto got = st->step();
  if (!got) return fail_here(got.error());
  if (!*got) return std::int64_t{0};
  std::string text = st->text(0);
  std::string_view v = text;
  // from_chars takes a minus sign but no plus, so "+4" is cut to "4" first.
  if (v.starts_with('+')) v.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be the number. "4x" stops before the x and gives 0, as do an empty text
  // and a number too large for 64 bits.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::int64_t{0};
  return n;
}

// Must be called outside a transaction, since BEGIN IMMEDIATE fails inside one. A database already
// at the newest version is only read: the loop skips all scripts and takes no lock.
Result<std::int64_t> migrate(Conn& c, std::string_view scope) {
  auto v = schema_version(c);
  if (!v) return v;
  if (*v > kSchemaVersion)
    return fail("the graph database is at schema " + std::to_string(*v) +
                     ", newer than this build understands (4): update doz-irodaz");
  // Below version 1 there may be no meta table to ask. A database without a scope row passes.
  if (*v > 0) {
    auto st = c.prepare("SELECT value FROM meta WHERE key = 'scope'");
    if (!st) return fail(context_error("scope", db_text(st.error())));
    auto row = st->step();
    if (!row) return fail(context_error("scope", db_text(row.error())));
    if (*row && st->text(0) != scope)
      return fail("this is a " + st->text(0) + " graph database, opened as " + std::string(scope));
  }
  for (const Migration& m : kMigrations) {
    // A skip without locking, by the version read at the start. It may be out of date by now,
    // which the second read below settles.
    if (m.version <= *v) continue;
    // The write lock first, then the version again: another connection that
    // opened the same new database may have migrated it since it was read.
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail(context_error("begin migration", db_text(b.error())));
    // Under the write lock no other connection can change this value before the commit.
    auto now = schema_version(c);
    if (!now) {
      (void)c.exec("ROLLBACK");
      return now;
    }
    // Two connections may both read 0 from a new file. The one that gets the lock second finds 1
    // or more here, and without this test its CREATE TABLE would fail. It ends its empty
    // transaction and goes on to the next script.
    if (*now >= m.version) {
      if (auto r = c.exec("COMMIT"); !r) {
        (void)c.exec("ROLLBACK");
        return fail(context_error("commit migration", db_text(r.error())));
      }
      continue;
    }
    // Gives an error text, or nothing on success, so that the failures inside share the one
    // ROLLBACK below.
    auto step = [&]() -> std::optional<std::string> {
      // A script must not begin or commit by itself. SQLite's table changes are transactional, so
      // a script that fails halfway leaves no tables behind.
      if (auto r = c.exec(m.sql); !r) return context_error("migration " + std::to_string(m.version), db_text(r.error()));
      // Has to follow the script, as the first one creates meta. The first run inserts the row and
      // later ones replace its value.
      auto put = c.prepare(
          "INSERT INTO meta (key, value) VALUES ('schema_version', ?1) ON CONFLICT(key) DO UPDATE SET value = "
          "excluded.value");
      if (!put) return context_error("schema_version", db_text(put.error()));
      if (auto r = put->bind(1, std::to_string(m.version)).run(); !r)
        return context_error("schema_version", db_text(r.error()));
      // Written once, in the transaction that creates meta, so a database at version 1 or above
      // made here has its scope on record.
      if (m.version == 1) {
        auto sc = c.prepare("INSERT INTO meta (key, value) VALUES ('scope', ?1)");
        if (!sc) return context_error("scope", db_text(sc.error()));
        if (auto r = sc->bind(1, scope).run(); !r) return context_error("scope", db_text(r.error()));
        auto at = c.prepare("INSERT INTO meta (key, value) VALUES ('created_at', ?1)");
        if (!at) return context_error("created_at", db_text(at.error()));
        if (auto r = at->bind(1, graph_util::now_rfc3339()).run(); !r)
          return context_error("created_at", db_text(r.error()));
      }
      if (auto r = c.exec("PRAGMA user_version = " + std::to_string(m.version)); !r)
        return context_error("user_version", db_text(r.error()));
      // A commit can fail and leave the transaction open, so it too reports through the common
      // ROLLBACK.
      if (auto r = c.exec("COMMIT"); !r) return context_error("commit migration", db_text(r.error()));
      return std::nullopt;
    }();
    // The result of ROLLBACK is dropped so that the caller sees the error that caused it.
    if (step) {
      (void)c.exec("ROLLBACK");
      return fail_with(std::move(*step));
    }
  }
  // Read back from the database, not assumed, so it includes what another connection migrated
  // meanwhile.
  return schema_version(c);
}

}  // namespace rez::sqlite

/*
 * Keeps a project's records in an SQLite file for listing, counting and lookup, with rows
 * separated by group. A RowBuilder turns a record's text into an IndexRow, apply stores such rows
 * together with their edges in one transaction, and the query functions read them back through the
 * pool. An index file that cannot be used is deleted and made anew, so nothing may be kept here
 * alone. Needs references are split into project, id and note on the way in, and the edges table
 * keeps the first two.
 */
#include "store/index/index.hpp"

#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "store/text/record.hpp"
#include "store/watch/watch.hpp"

namespace rez::store::index {

using namespace rez::store::store_db;

namespace {

// Runs on every opening, hence IF NOT EXISTS throughout. That clause leaves an existing table as
// it is, so a column added here does not reach index files already on disk. items_order matches
// the ORDER BY rank, id of the listings, and the x2 and x3 indexes skip rows where the column is
// null.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS items (grp TEXT NOT NULL, id TEXT NOT NULL, kind TEXT, status TEXT, parent TEXT, title TEXT, rank TEXT, hlc TEXT, updated_at TEXT, mtime_ns INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL, row TEXT, x1 TEXT, x2 TEXT, x3 TEXT, PRIMARY KEY (grp, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS items_order ON items (grp, rank, id);
CREATE INDEX IF NOT EXISTS items_status ON items (grp, status);
CREATE INDEX IF NOT EXISTS items_parent ON items (grp, parent);
CREATE INDEX IF NOT EXISTS items_x2 ON items (grp, x2) WHERE x2 IS NOT NULL;
CREATE INDEX IF NOT EXISTS items_x3 ON items (grp, x3) WHERE x3 IS NOT NULL;
CREATE TABLE IF NOT EXISTS edges (grp TEXT NOT NULL, src TEXT NOT NULL, dst TEXT NOT NULL, dst_project TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'needs', PRIMARY KEY (grp, src, dst, dst_project, kind)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS edges_dst ON edges (grp, dst);
CREATE TABLE IF NOT EXISTS quarantine (grp TEXT NOT NULL, id TEXT NOT NULL, path TEXT NOT NULL, line INTEGER NOT NULL, message TEXT NOT NULL, mtime_ns INTEGER NOT NULL, size INTEGER NOT NULL, seen_at INTEGER NOT NULL, PRIMARY KEY (grp, id)) WITHOUT ROWID;
)SQL";

// The caller must have let go of its own connection to the path first, since the files are
// removed.
DbResult<ConnPtr> open_fresh(const fs::path& path) {
  remove_files(path);
  return open_writer(path);
}

// Cached statements suit those run once per row; one-off statements are prepared for the single
// run. A statement that does not prepare returns its error before bind is called.
template <class B>
DbStatus run_stmt(Conn& c, std::string_view sql, bool cached, B&& bind) {
  auto s = cached ? c.cached(sql) : c.prepare(sql);
  if (!s) return db_fail(s.error());
  bind(*s);
  return s->run();
}

}  // namespace

// Used by apply and by the refresh's transaction.
DbStatus upsert_row(Conn& c, const std::string& group, const IndexRow& r, const FileStamp& stamp,
                    const std::string& hash) {
  // The key is (grp, id), so REPLACE swaps the whole row: a field missing from the new version
  // becomes null and keeps no old value.
  if (auto st = run_stmt(c,
                         "INSERT OR REPLACE INTO items (grp, id, kind, status, parent, title, rank, hlc, updated_at, "
                         "mtime_ns, size, hash, row, x1, x2, x3) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                         "?11, ?12, ?13, ?14, ?15, ?16)",
                         true,
                         [&](Stmt& s) {
                           s.bind(1, group).bind(2, r.id).bind(3, r.kind).bind(4, r.status).bind(5, r.parent);
                           s.bind(6, r.title).bind(7, r.rank).bind(8, r.hlc).bind(9, r.updated_at);
                           s.bind(10, stamp.mtime_ns).bind(11, static_cast<std::int64_t>(stamp.size)).bind(12, hash);
                           s.bind(13, r.row).bind(14, r.x1).bind(15, r.x2).bind(16, r.x3);
                         });
      !st)
    return st;
  // Old edges go first; otherwise a reference removed from the record would stay in the table.
  if (auto st = run_stmt(c, "DELETE FROM edges WHERE grp = ?1 AND src = ?2", true,
                         [&](Stmt& s) { s.bind(1, group).bind(2, r.id); });
      !st)
    return st;
  for (const auto& n : r.needs) {
    // The note is not stored, so two references that differ only in their note have the same key.
    // IGNORE keeps one instead of failing the write.
    if (auto st = run_stmt(c,
                           "INSERT OR IGNORE INTO edges (grp, src, dst, dst_project, kind) VALUES (?1, ?2, ?3, ?4, "
                           "'needs')",
                           true, [&](Stmt& s) { s.bind(1, group).bind(2, r.id).bind(3, n.id).bind(4, n.project); });
        !st)
      return st;
  }
  return {};
}

// The flags choose the tables: apply clears only the quarantine entry after an upsert, and
// everything for a delete. Edges go by their source, so other records' references to the deleted
// id stay.
DbStatus delete_by_id(Conn& c, const std::string& group, const std::string& id, bool items, bool quarantine) {
  auto del = [&](const char* sql) {
    return run_stmt(c, sql, true, [&](Stmt& s) { s.bind(1, group).bind(2, id); });
  };
  if (items) {
    if (auto st = del("DELETE FROM items WHERE grp = ?1 AND id = ?2"); !st) return st;
    if (auto st = del("DELETE FROM edges WHERE grp = ?1 AND src = ?2"); !st) return st;
  }
  if (quarantine) {
    if (auto st = del("DELETE FROM quarantine WHERE grp = ?1 AND id = ?2"); !st) return st;
  }
  return {};
}

// Opens the file or replaces it with an empty one, so the caller has to be ready to fill the
// groups again. The file is replaced when it does not open, when its version cannot be read or is
// above 1, and when the schema does not apply. A failure on the fresh file is returned as an
// error.
DbResult<IndexPtr> open(const fs::path& root, std::string_view project_id) {
  fs::path path = index_path(root, project_id);
  auto w = open_writer(path);
  bool discard = !w;
  bool versioned = false;
  if (!discard) {
    auto v = user_version(**w);
    discard = !v || *v > 1;
    // Version 0, SQLite's default for a new file, is neither discarded nor counted as marked: it
    // gets the schema and then the mark.
    versioned = v && *v == 1;
  }
  if (discard) {
    w = DbResult<ConnPtr>(db_fail(StoreDbError::message("discarded")));  // close before deleting
    w = open_fresh(path);
    if (!w) return db_fail(w.error());
  }
  if (auto st = (*w)->exec(kSchema); !st) {
    // The assignment drops the connection, as above, before open_fresh deletes its files. A
    // failure after that is not tried a third time.
    w = DbResult<ConnPtr>(db_fail(st.error()));
    w = open_fresh(path);
    if (!w) return db_fail(w.error());
    if (auto st2 = (*w)->exec(kSchema); !st2) return db_fail(st2.error());
    // The replacement file has no mark yet, even if the old one had.
    versioned = false;
  }
  // Marked once: a write (and its sync to disk) on every opening would cost
  // more than the rest of opening together.
  if (!versioned)
    if (auto st = set_user_version(**w, 1); !st) return db_fail(st.error());
  auto pool = open_pool(path, std::move(*w), 2);
  if (!pool) return db_fail(pool.error());
  return std::make_shared<RecordIndex>(std::move(*pool), std::string(project_id));
}

// Upserts and deletes share one transaction, and commit is reached only when each statement has
// succeeded. Deletes run last, so an id in both lists ends up deleted.
DbStatus apply(const RecordIndex& idx, const std::string& group, const std::vector<IndexUpsert>& upserts,
               const std::vector<std::string>& deletes) {
  return write(idx.db(), [&](Conn& c) -> DbStatus {
    auto tx = Tx::begin(c);
    if (!tx) return db_fail(tx.error());
    for (const auto& u : upserts) {
      if (auto st = upsert_row(c, group, u.row, u.stamp, u.hash); !st) return st;
      // A record that can be indexed again is no longer quarantined.
      if (auto st = delete_by_id(c, group, u.row.id, false, true); !st) return st;
    }
    for (const auto& id : deletes) {
      if (auto st = delete_by_id(c, group, id, true, true); !st) return st;
    }
    return tx->commit();
  });
}

DbStatus clear_group(const RecordIndex& idx, const std::string& group) {
  return write(idx.db(), [&](Conn& c) -> DbStatus {
    auto tx = Tx::begin(c);
    if (!tx) return db_fail(tx.error());
    // A table name cannot be a bound parameter, so it is joined into the text; the names come from
    // this fixed list.
    for (const char* t : {"items", "edges", "quarantine"}) {
      if (auto st = run_stmt(c, std::string("DELETE FROM ") + t + " WHERE grp = ?1", false,
                             [&](Stmt& s) { s.bind(1, group); });
          !st)
        return st;
    }
    return tx->commit();
  });
}

// An unknown id is a successful result holding an empty optional. Fields go in by position, so the
// SELECT list and the IndexItem initializer must change together; the empty braces are needs,
// filled by the second query.
DbResult<std::optional<IndexItem>> get_item(const RecordIndex& idx, const std::string& group, const std::string& id) {
  auto item = read(idx.db(), [&](Conn& c) -> DbResult<std::optional<IndexItem>> {
    std::optional<IndexItem> out;
    auto st = each_row(
        c,
        "SELECT kind, status, parent, title, rank, hlc, updated_at, row, x1, x2, x3 FROM items WHERE grp = ?1 AND id "
        "= ?2",
        [&](Stmt& s) { s.bind(1, group).bind(2, id); },
        [&](Stmt& s) {
          out = IndexItem{id,           s.opt_text(0), s.opt_text(1), s.opt_text(2), s.opt_text(3), s.opt_text(4),
                          s.opt_text(5), s.opt_text(6), {},           s.opt_text(7), s.opt_text(8), s.opt_text(9),
                          s.opt_text(10)};
        });
    if (!st) return db_fail(st.error());
    return out;
  });
  // Returns both an error and an unknown id as they are, so the edges are read for an existing
  // item only.
  if (!item || !*item) return item;
  auto needs = read(idx.db(), [&](Conn& c) -> DbResult<std::vector<NeedsRef>> {
    std::vector<NeedsRef> out;
    // References without a project have an empty dst_project and so come first. Their notes are
    // empty, because the table has none.
    auto st = each_row(c, "SELECT dst, dst_project FROM edges WHERE grp = ?1 AND src = ?2 ORDER BY dst_project, dst",
                       [&](Stmt& s) { s.bind(1, group).bind(2, id); },
                       [&](Stmt& s) { out.push_back(NeedsRef{s.text(0), s.text(1), {}}); });
    if (!st) return db_fail(st.error());
    return out;
  });
  if (!needs) return db_fail(needs.error());
  (*item)->needs = std::move(*needs);
  return item;
}

DbResult<std::vector<std::string>> ids_by_rank(const RecordIndex& idx, const std::string& group) {
  return read(idx.db(), [&](Conn& c) -> DbResult<std::vector<std::string>> {
    std::vector<std::string> out;
    // SQLite sorts nulls first, so items without a rank lead the list. Equal ranks fall back to
    // id, which keeps the order stable.
    auto st = each_row(c, "SELECT id FROM items WHERE grp = ?1 ORDER BY rank, id", [&](Stmt& s) { s.bind(1, group); },
                       [&](Stmt& s) { out.push_back(s.text(0)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

DbResult<std::vector<std::string>> rows_page(const RecordIndex& idx, const std::string& group, std::int64_t limit,
                                             std::int64_t offset) {
  return read(idx.db(), [&](Conn& c) -> DbResult<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = each_row(
        c, "SELECT row FROM items WHERE grp = ?1 AND row IS NOT NULL ORDER BY rank, id LIMIT ?2 OFFSET ?3",
        [&](Stmt& s) { s.bind(1, group).bind(2, limit).bind(3, offset); }, [&](Stmt& s) { out.push_back(s.text(0)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

DbResult<std::int64_t> count(const RecordIndex& idx, const std::string& group) {
  return read(idx.db(), [&](Conn& c) -> DbResult<std::int64_t> {
    std::int64_t n = 0;
    auto st = each_row(c, "SELECT count(*) FROM items WHERE grp = ?1", [&](Stmt& s) { s.bind(1, group); },
                       [&](Stmt& s) { n = s.int64(0); });
    if (!st) return db_fail(st.error());
    return n;
  });
}

namespace {

// The statements count_by runs for one column, over the column's index.
struct CountStatements {
  // nulls counts the rows without a value, first and next find the smallest value and the one
  // after ?2, one counts a single value, and rest groups everything above ?2.
  std::string nulls, first, next, one, rest;
};

// The null count needs its own statement: min skips nulls, and neither = nor > is ever true for
// them. The column name becomes part of the SQL text, so it must be one of the fixed names given
// by count_statements.
CountStatements count_statements_for(const std::string& col) {
  const std::string from = " FROM items WHERE grp = ?1";
  return {"SELECT count(*)" + from + " AND " + col + " IS NULL",
          "SELECT min(" + col + ")" + from,
          "SELECT min(" + col + ")" + from + " AND " + col + " > ?2",
          "SELECT count(*)" + from + " AND " + col + " = ?2",
          "SELECT " + col + ", count(*)" + from + " AND " + col + " > ?2 GROUP BY " + col + " ORDER BY " + col};
}

// This is the list of columns that can be counted; another name gives null, which count_by turns
// into an error. The texts are built once, on the first call.
const CountStatements* count_statements(const std::string& column) {
  static const CountStatements kind = count_statements_for("kind"), status = count_statements_for("status"),
                               parent = count_statements_for("parent");
  if (column == "kind") return &kind;
  if (column == "status") return &status;
  if (column == "parent") return &parent;
  return nullptr;
}

// A value with fewer rows than this costs more to seek to and count on its
// own than to count among the rest in one grouping pass.
constexpr std::int64_t kRowsWorthASeek = 64;

}  // namespace

// Counting a value's rows over its range of the index costs well under half
// of grouping them, which reads and compares the value of every row; so the
// values are found one by one, each by a seek past the one before, and
// counted each over its own range. Once a value has only a few rows, the
// rest are grouped in one pass. All in one snapshot.
DbResult<std::vector<std::pair<OptText, std::int64_t>>> count_by(const RecordIndex& idx, const std::string& group,
                                                                 const std::string& column) {
  const CountStatements* sql = count_statements(column);
  if (!sql) return db_fail(StoreDbError::message("cannot count by " + column));
  return read(idx.db(), [&](Conn& c) -> DbResult<std::vector<std::pair<OptText, std::int64_t>>> {
    // One read transaction covers all the statements, so a write between two seeks cannot make a
    // value appear twice or its count disagree.
    auto tx = Tx::begin_read(c);
    if (!tx) return db_fail(tx.error());
    std::vector<std::pair<OptText, std::int64_t>> out;
    auto by_group = [&](Stmt& s) { s.bind(1, group); };
    std::int64_t n = 0;
    auto take_count = [&](Stmt& s) { n = s.int64(0); };
    if (auto st = each_row(c, sql->nulls, by_group, take_count); !st) return db_fail(st.error());
    // Items without a value come first and are left out altogether when there are none.
    if (n > 0) out.emplace_back(std::nullopt, n);
    OptText value;
    auto take_value = [&](Stmt& s) { value = s.opt_text(0); };
    if (auto st = each_row(c, sql->first, by_group, take_value); !st) return db_fail(st.error());
    while (value) {
      // A separate copy, because take_value writes to value while this text is still needed as ?2.
      const std::string at = std::move(*value);
      auto by_value = [&](Stmt& s) { s.bind(1, group).bind(2, at); };
      if (auto st = each_row(c, sql->one, by_value, take_count); !st) return db_fail(st.error());
      out.emplace_back(at, n);
      if (n < kRowsWorthASeek) {
        auto st = each_row(c, sql->rest, by_value, [&](Stmt& s) { out.emplace_back(s.opt_text(0), s.int64(1)); });
        if (!st) return db_fail(st.error());
        break;
      }
      // After the move, value still counts as set. When nothing is left, min returns a single null
      // row, value stays empty and the loop ends.
      value.reset();
      if (auto st = each_row(c, sql->next, by_value, take_value); !st) return db_fail(st.error());
    }
    if (auto st = tx->commit(); !st) return db_fail(st.error());
    return out;
  });
}

DbResult<std::vector<std::pair<std::string, std::string>>> hlc_pairs(const RecordIndex& idx, const std::string& group) {
  return read(idx.db(), [&](Conn& c) -> DbResult<std::vector<std::pair<std::string, std::string>>> {
    std::vector<std::pair<std::string, std::string>> out;
    // Records without a stamp are left out, so the result can be shorter than count. No order is
    // promised.
    auto st = each_row(c, "SELECT id, hlc FROM items WHERE grp = ?1 AND hlc IS NOT NULL",
                       [&](Stmt& s) { s.bind(1, group); }, [&](Stmt& s) { out.emplace_back(s.text(0), s.text(1)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Spans all groups, since a project has one clock; next_stamp seeds from it. The comparison is on
// text, so the stamp format has to sort in time order. An empty table still yields one row, with
// null, and so nullopt.
DbResult<OptText> max_hlc(const RecordIndex& idx) {
  return read(idx.db(), [&](Conn& c) -> DbResult<OptText> {
    OptText out;
    auto st = each_row(c, "SELECT max(hlc) FROM items", [](Stmt&) {}, [&](Stmt& s) { out = s.opt_text(0); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Lists the entries of one group in id order, with the path, line and message to show for each.
DbResult<std::vector<QuarantineEntry>> quarantine_list(const RecordIndex& idx, const std::string& group) {
  return read(idx.db(), [&](Conn& c) -> DbResult<std::vector<QuarantineEntry>> {
    std::vector<QuarantineEntry> out;
    auto st = each_row(c, "SELECT id, path, line, message FROM quarantine WHERE grp = ?1 ORDER BY id",
                       [&](Stmt& s) { s.bind(1, group); },
                       [&](Stmt& s) { out.push_back(QuarantineEntry{s.text(0), s.text(1), s.int64(2), s.text(3)}); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Splits "app:t1 (after beta)" into project "app", id "t1" and note "after beta". It never fails:
// text that does not fit the pattern becomes the id.
NeedsRef parse_needs_ref(std::string_view text) {
  std::string_view t = rez::text::trim_end(text);
  std::string_view name = t;
  std::string_view note;
  if (!t.empty() && t.back() == ')') {
    std::string_view before = t.substr(0, t.size() - 1);
    // The search runs from the end, so only the last parenthesis is the note: "a (b) (c)" gives
    // the name "a (b)" and the note "c". Without a space before the parenthesis, as in "f(x)", it
    // stays part of the name.
    auto pos = before.rfind(" (");
    if (pos != std::string_view::npos) {
      name = rez::text::trim_end(before.substr(0, pos));
      note = rez::text::trim_start(before.substr(pos + 2));
    }
  }
  NeedsRef r;
  r.note = std::string(note);
  auto colon = name.find(':');
  // A colon counts only with text on both sides, so ":x" and "x:" are whole ids. The first colon
  // splits: "a:b:c" is id "b:c" in project "a".
  if (colon != std::string_view::npos && colon != 0 && colon != name.size() - 1) {
    r.project = std::string(name.substr(0, colon));
    r.id = std::string(name.substr(colon + 1));
  } else {
    r.id = std::string(name);
  }
  return r;
}

// Writes the form that parse_needs_ref reads, with one space before the note; "t1   (late)" comes
// back as "t1 (late)".
std::string render_needs_ref(const NeedsRef& r) {
  std::string out = r.project.empty() ? r.id : r.project + ":" + r.id;
  if (!r.note.empty()) out += " (" + r.note + ")";
  return out;
}

// Hashes what canonical_text returns and not the raw bytes, so texts with the same canonical form
// have the same hash.
std::string content_hash(std::string_view text) {
  return rez::store::digest::sha256_hex(rez::store::watch::canonical_text(text));
}

// The id comes from the caller and not from the record's own fields. Text that does not parse
// gives the parse error and no row. x1, x2 and x3 are not set here.
RowBuilder record_row_builder() {
  return [](std::string_view id, std::string_view text) -> Result<IndexRow, yaml::ParseError> {
    auto rec = rez::store::record::parse(text);
    if (!rec) return std::unexpected(rec.error());
    IndexRow row;
    row.id = std::string(id);
    // A field that is missing or not a string is left null instead of failing the record, so a
    // numeric rank, for example, is not indexed.
    auto str = [&](const char* key) -> OptText {
      const auto* v = rec->fields.find(key);
      if (v && v->is_string()) return v->as_string();
      return std::nullopt;
    };
    row.kind = str("kind");
    row.status = str("status");
    row.parent = str("parent");
    row.title = str("title");
    row.rank = str("rank");
    row.hlc = str("hlc");
    row.updated_at = str("updatedAt");
    if (const auto* needs = rec->fields.find("needs"); needs && needs->is_array()) {
      // Entries that are not strings are skipped and the others are kept.
      for (const auto& n : needs->as_array())
        if (n.is_string()) row.needs.push_back(parse_needs_ref(n.as_string()));
    }
    // All fields are stored as JSON, including those without a column and those whose type kept
    // them out of theirs, so rows_page can return them without reading the file.
    row.row = yaml::compact_json(yaml::Value(rec->fields));
    return row;
  };
}

}  // namespace rez::store::index

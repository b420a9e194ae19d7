// Row writes by key: one parameterised statement per write (one per key
// for a composite key's deletion), every table and column name quoted and
// checked against the live table first.
#include <algorithm>

#include "providers/cloudflare_d1/browse.hpp"
#include "providers/cloudflare_d1/sql.hpp"

namespace rez::d1 {

namespace {

using cloudflare::json_error;

// The separator is the caller's, not only a comma: {"a", "b"} with " and " gives "a and b". An
// empty list gives an empty string.
std::string comma_joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

// The rowid alias is written bare, as it is not one of the table's declared columns; other names
// are quoted.
std::string column_ref(std::string_view name) { return name == "_rowid_" ? std::string(name) : quote_ident(name); }

// Gives the table's live description, or the error that rules out a write, so callers can go on to
// check columns against it.
Result<TableInfo, ErrorAnswer> writable(const cloudflare::Client& c, const std::string& db, const std::string& table) {
  auto t = table_info(c, db, table);
  if (!t) return t;
  if (t->kind == "view") return std::unexpected(json_error(400, "views are read-only"));
  return t;
}

// Null means the statement returned no row. insert_row passes that on, while update_row turns it
// into a 404.
json::Value first_row(const TableInfo& t, const json::Value& result) {
  json::Array rows = cloudflare::d1_first_rows(result);
  if (rows.empty()) return json::Value();
  return display_row(std::move(rows.front()), t);
}

// Walks result[0].meta.changes, each pointer staying null once a step is missing. A count that is
// absent or not an integer reads as 0.
std::int64_t changes_of(const json::Value& result) {
  const json::Value* first = result.is_array() && !result.as_array().empty() ? &result.as_array()[0] : nullptr;
  const json::Value* meta = first && first->is_object() ? first->find("meta") : nullptr;
  const json::Value* n = meta && meta->is_object() ? meta->find("changes") : nullptr;
  if (!n) return 0;
  if (n->kind() == json::Kind::Int) return n->as_int();
  if (n->kind() == json::Kind::Uint) return static_cast<std::int64_t>(n->as_uint());
  return 0;
}

}  // namespace

// A table addressed by rowid has the single key column _rowid_; others use their primary key. Key
// checks, conditions and the choice of deletion statement all rest on this list, so they must
// agree on it.
std::vector<std::string> key_columns(const TableInfo& t) {
  if (t.uses_rowid()) return {"_rowid_"};
  return t.primary_key();
}

// Both lists are sorted copies, so the order of the members does not matter but a missing or extra
// one does. For columns a and b, {b: 2, a: 1} passes, while {a: 1} is refused with "(a, b), got
// (a)".
Result<void, ErrorAnswer> check_key(const std::vector<std::string>& key_columns, const json::Object& key) {
  std::vector<std::string> given;
  for (const auto& [k, v] : key) given.push_back(k);
  std::vector<std::string> sorted_cols = key_columns;
  std::sort(given.begin(), given.end());
  std::sort(sorted_cols.begin(), sorted_cols.end());
  if (given != sorted_cols)
    return std::unexpected(json_error(400, "key must cover exactly the primary key (" + comma_joined(key_columns, ", ") +
                                               "), got (" + comma_joined(given, ", ") + ")"));
  return {};
}

// first is the number of the first placeholder, which lets the condition follow others in the same
// statement. Columns a and b with first 3 give a = ?3 and b = ?4, names quoted. The values follow
// the column order, not the order in the request.
Result<Where, ErrorAnswer> key_where(const TableInfo& t, const json::Object& key, int first) {
  if (t.kind == "view") return std::unexpected(json_error(400, "views are read-only"));
  const std::vector<std::string> cols = key_columns(t);
  if (auto checked = check_key(cols, key); !checked) return std::unexpected(std::move(checked.error()));
  Where w;
  std::vector<std::string> terms;
  int n = first;
  for (const auto& col : cols) {
    terms.push_back(column_ref(col) + " = ?" + std::to_string(n++));
    // check_key has matched the names already, so find has a member to return for each column.
    w.values.push_back(*key.find(col));
  }
  w.text = comma_joined(terms, " and ");
  return w;
}

Result<json::Value, ErrorAnswer> insert_row(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                            const json::Object& row) {
  auto t = writable(c, db, table);
  if (!t) return std::unexpected(std::move(t.error()));
  // Without a column the statement would have empty lists, which SQLite does not accept.
  if (row.empty()) return std::unexpected(json_error(400, "row must name at least one column"));
  std::vector<std::string> names, marks;
  json::Array params;
  for (const auto& [k, v] : row) {
    if (!t->has_column(k)) return std::unexpected(json_error(404, "no such column: " + k));
    names.push_back(quote_ident(k));
    // The name is added first, so the size is already the 1-based number: the first column gets
    // ?1, matching the first entry of params.
    marks.push_back("?" + std::to_string(names.size()));
    params.push_back(v);
  }
  // "returning *" brings back the row as stored, including columns the request left to their
  // defaults.
  const std::string sql = "insert into " + quote_ident(table) + " (" + comma_joined(names, ", ") + ") values (" +
                          comma_joined(marks, ", ") + ") returning *";
  auto ran = cloudflare::d1_query(c, db, sql, params);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return first_row(*t, *ran);
}

Result<json::Value, ErrorAnswer> update_row(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                            const json::Object& key, const json::Object& set) {
  // A view is not turned away here but by key_where further down, so an unknown column in set is
  // reported before that.
  auto t = table_info(c, db, table);
  if (!t) return std::unexpected(std::move(t.error()));
  if (set.empty()) return std::unexpected(json_error(400, "set must name at least one column"));
  std::vector<std::string> assigns;
  json::Array params;
  for (const auto& [k, v] : set) {
    if (!t->has_column(k)) return std::unexpected(json_error(404, "no such column: " + k));
    assigns.push_back(quote_ident(k) + " = ?" + std::to_string(assigns.size() + 1));
    params.push_back(v);
  }
  // Numbering goes on after the assignments: two columns in set take ?1 and ?2, and the key starts
  // at ?3.
  auto where = key_where(*t, key, static_cast<int>(assigns.size()) + 1);
  if (!where) return std::unexpected(std::move(where.error()));
  // The key's values must come after the set values, because the placeholder numbers count
  // positions in this one list.
  for (auto& v : where->values) params.push_back(std::move(v));
  const std::string sql =
      "update " + quote_ident(table) + " set " + comma_joined(assigns, ", ") + " where " + where->text + " returning *";
  auto ran = cloudflare::d1_query(c, db, sql, params);
  if (!ran) return std::unexpected(std::move(ran.error()));
  json::Value row = first_row(*t, *ran);
  if (row.is_null()) return std::unexpected(json_error(404, "no row matched that key"));
  return row;
}

Result<std::int64_t, ErrorAnswer> delete_rows(const cloudflare::Client& c, const std::string& db,
                                              const std::string& table, const json::Array& keys) {
  auto t = writable(c, db, table);
  if (!t) return std::unexpected(std::move(t.error()));
  // This comes after the table lookup, so an empty list still reports an unknown table or a view,
  // and otherwise deletes nothing.
  if (keys.empty()) return std::int64_t{0};
  if (keys.size() > kMaxDeleteKeys)
    return std::unexpected(json_error(400, "at most " + std::to_string(kMaxDeleteKeys) + " keys per call"));
  return delete_rows(c, db, table, *t, keys);
}

// Takes a table description the caller already has, which saves a second lookup. The limit on the
// number of keys is applied in the other overload, not here.
Result<std::int64_t, ErrorAnswer> delete_rows(const cloudflare::Client& c, const std::string& db,
                                              const std::string& table, const ObjectInfo& t, const json::Array& keys) {
  if (t.kind == "view") return std::unexpected(json_error(400, "views are read-only"));
  // Every key is checked before anything is deleted.
  std::vector<Where> wheres;
  for (const auto& k : keys) {
    const json::Object empty;
    // A key that is not an object is treated as an empty one, so check_key refuses it with its
    // usual message for a table that has key columns. Numbering starts at 1 each time because each
    // condition may become a statement of its own.
    auto w = key_where(t, k.is_object() ? k.as_object() : empty, 1);
    if (!w) return std::unexpected(std::move(w.error()));
    wheres.push_back(std::move(*w));
  }
  const std::vector<std::string> cols = key_columns(t);
  // With one key column a single statement covers all keys: three of them give in (?1, ?2, ?3).
  // Only the values of the conditions are used, and the placeholders are numbered afresh.
  if (cols.size() == 1) {
    std::vector<std::string> marks;
    json::Array params;
    for (auto& w : wheres) {
      marks.push_back("?" + std::to_string(marks.size() + 1));
      params.push_back(std::move(w.values.front()));
    }
    const std::string sql =
        "delete from " + quote_ident(table) + " where " + column_ref(cols.front()) + " in (" + comma_joined(marks, ", ") + ")";
    auto ran = cloudflare::d1_query(c, db, sql, params);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return changes_of(*ran);
  }
  // A composite key takes one call per key, and the counts are added up. A key listed twice finds
  // nothing the second time and adds 0. An error is answered in place of the total.
  std::int64_t deleted = 0;
  for (auto& w : wheres) {
    auto ran = cloudflare::d1_query(c, db, "delete from " + quote_ident(table) + " where " + w.text, w.values);
    if (!ran) return std::unexpected(std::move(ran.error()));
    deleted += changes_of(*ran);
  }
  return deleted;
}

}  // namespace rez::d1

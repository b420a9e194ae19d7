/*
 * Turns one schema change request, a JSON object with an `action`, into the text of a single SQL
 * statement, which it returns rather than runs. Changes to something that exists first look it up
 * in the live database, so an unknown table, column or index is refused before a statement is
 * returned; createTable sends no request. Names are quoted in the statement, and new table and
 * index names must pass is_ident first. The small readers turn absent or mistyped members into
 * empty or false values, which the later checks then judge.
 */
#include "providers/cloudflare_d1/ddl.hpp"

#include "providers/cloudflare_d1/browse.hpp"
#include "providers/cloudflare_d1/sql.hpp"

namespace rez::d1 {

namespace {

using cloudflare::json_error;
using Sql = Result<std::string, cloudflare::ErrorAnswer>;

std::string text_at(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}
// Only a JSON true counts: 1 and "true" read as false.
bool flag_at(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

DdlColumn ddl_column_of(const json::Value& o) {
  DdlColumn c;
  c.name = text_at(o, "name");
  c.type = text_at(o, "type");
  c.pk = flag_at(o, "pk");
  c.notnull = flag_at(o, "notnull");
  c.unique = flag_at(o, "unique");
  // Set only when the member is present, so that a column without a default can be told from one
  // that has it.
  if (const json::Value* d = o.is_object() ? o.find("default") : nullptr) c.default_value = *d;
  return c;
}

std::unexpected<cloudflare::ErrorAnswer> refused(SqlRefusal r) {
  return std::unexpected(json_error(static_cast<std::uint16_t>(r.status), r.message));
}

Result<TableInfo, cloudflare::ErrorAnswer> existing(const cloudflare::Client& c, const std::string& db,
                                                    const std::string& name) {
  return table_info(c, db, name);
}

}  // namespace

// A failed lookup is passed on with its own status and body; refusals made here are 400 for a
// malformed request and 404 for an unknown column or index.
Sql ddl_sql(const cloudflare::Client& c, const std::string& db, const json::Value& a) {
  const std::string action = text_at(a, "action");
  if (action == "createTable") {
    const std::string name = text_at(a, "name");
    if (!is_ident(name)) return std::unexpected(json_error(400, "invalid table name: " + name));
    const json::Value* cols = a.find("columns");
    if (!cols || !cols->is_array() || cols->as_array().empty())
      return std::unexpected(json_error(400, "a table needs at least one column"));
    std::vector<DdlColumn> columns;
    for (const auto& v : cols->as_array()) columns.push_back(ddl_column_of(v));
    std::size_t keyed = 0;
    // Counts the key columns before any definition is written, since the count decides where the
    // key is declared.
    for (const auto& col : columns) keyed += col.pk;
    std::string elements;
    for (const auto& col : columns) {
      // A sole key column is marked within its own definition. With two or more none is, because
      // SQLite accepts one PRIMARY KEY per table.
      auto def = column_def(col, keyed == 1 && col.pk);
      if (!def) return refused(def.error());
      elements += (elements.empty() ? "" : ", ") + *def;
    }
    // Columns a and b both marked give a closing PRIMARY KEY ("a", "b"), in the order of the
    // request's columns.
    if (keyed > 1) {
      std::string keys;
      for (const auto& col : columns)
        if (col.pk) keys += (keys.empty() ? "" : ", ") + quote_ident(col.name);
      elements += ", PRIMARY KEY (" + keys + ")";
    }
    return "create table " + std::string(flag_at(a, "ifNotExists") ? "if not exists " : "") + quote_ident(name) + " (" +
           elements + ")";
  }
  if (action == "dropTable") {
    const std::string name = text_at(a, "name");
    auto t = existing(c, db, name);
    if (!t) return std::unexpected(std::move(t.error()));
    // SQLite drops a view and a table with different statements, so the kind comes from the live
    // description.
    return "drop " + std::string(t->kind == "view" ? "view" : "table") + " " + quote_ident(name);
  }
  if (action == "renameTable") {
    const std::string name = text_at(a, "name"), to = text_at(a, "to");
    auto t = existing(c, db, name);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!is_ident(to)) return std::unexpected(json_error(400, "invalid table name: " + to));
    return "alter table " + quote_ident(name) + " rename to " + quote_ident(to);
  }
  if (action == "addColumn") {
    const std::string table = text_at(a, "table");
    auto t = existing(c, db, table);
    if (!t) return std::unexpected(std::move(t.error()));
    // An absent `column` reads as an empty description, leaving column_def to judge the empty
    // name.
    const DdlColumn col = ddl_column_of(a.is_object() && a.find("column") ? *a.find("column") : json::Value());
    if (col.pk || col.unique)
      return std::unexpected(json_error(
          400, "SQLite cannot add a PRIMARY KEY or UNIQUE column via ALTER TABLE ADD COLUMN — create a new table instead"));
    // SQLite must fill existing rows with something, so it refuses a NOT NULL column that has no
    // default.
    if (col.notnull && !col.default_value)
      return std::unexpected(json_error(400, "a NOT NULL column added via ALTER TABLE needs a DEFAULT"));
    auto def = column_def(col, false);
    if (!def) return refused(def.error());
    return "alter table " + quote_ident(table) + " add column " + *def;
  }
  if (action == "dropColumn" || action == "renameColumn") {
    const std::string table = text_at(a, "table"), name = text_at(a, "name");
    auto t = existing(c, db, table);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!t->has_column(name)) return std::unexpected(json_error(404, "no such column: " + name));
    if (action == "dropColumn") return "alter table " + quote_ident(table) + " drop column " + quote_ident(name);
    const std::string to = text_at(a, "to");
    if (!is_ident(to)) return std::unexpected(json_error(400, "invalid column name: " + to));
    return "alter table " + quote_ident(table) + " rename column " + quote_ident(name) + " to " + quote_ident(to);
  }
  if (action == "createIndex") {
    const std::string table = text_at(a, "table"), name = text_at(a, "name");
    auto t = existing(c, db, table);
    if (!t) return std::unexpected(std::move(t.error()));
    const json::Value* cols = a.find("columns");
    if (!cols || !cols->is_array() || cols->as_array().empty())
      return std::unexpected(json_error(400, "an index needs at least one column"));
    std::string list;
    for (const auto& v : cols->as_array()) {
      // An element that is not a text becomes an empty name and is looked up like the others.
      const std::string col = v.is_string() ? v.as_string() : "";
      if (!t->has_column(col)) return std::unexpected(json_error(404, "no such column: " + col));
      list += (list.empty() ? "" : ", ") + quote_ident(col);
    }
    if (!is_ident(name)) return std::unexpected(json_error(400, "invalid index name: " + name));
    return "create " + std::string(flag_at(a, "unique") ? "unique " : "") + "index " + quote_ident(name) + " on " +
           quote_ident(table) + " (" + list + ")";
  }
  if (action == "dropIndex") {
    const std::string name = text_at(a, "name");
    // Table descriptions are not consulted here; the name is bound as a parameter and looked up in
    // the catalogue.
    auto found = cloudflare::d1_query(c, db, "select 1 as x from sqlite_master where type='index' and name=?1",
                                      json::Array{json::Value(name)});
    if (!found) return std::unexpected(std::move(found.error()));
    if (cloudflare::d1_first_rows(*found).empty()) return std::unexpected(json_error(404, "no such index: " + name));
    return "drop index " + quote_ident(name);
  }
  const char* kinds =
      " (expected one of createTable, dropTable, renameTable, addColumn, dropColumn, renameColumn, createIndex, "
      "dropIndex)";
  // Separates an absent action from an unknown one. An action that is not a text reads as empty
  // and gets the second message.
  if (!a.find("action")) return std::unexpected(json_error(400, std::string("missing field `action`") + kinds));
  return std::unexpected(json_error(400, "unknown schema change: " + action + kinds));
}

}  // namespace rez::d1

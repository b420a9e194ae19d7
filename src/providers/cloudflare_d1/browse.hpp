#pragma once
// The D1 browser's reads of one database through the client: the schema
// of every table and view in at most four requests, one object's
// description, a filtered and sorted page with its count, and a whole
// table's export (at most 100,000 rows, 1,000 a request). Every
// identifier is quoted; every value is a parameter; every column a filter
// or sort names is checked against the live description first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/client.hpp"

namespace rez::d1 {

struct ColumnInfo {
  std::optional<std::int64_t> pk;  // position in the primary key
  std::string name;
  std::string type;
  json::Value default_value;
  bool notnull = false;
};
struct TableInfo {
  std::string kind;  // "table" or "view"
  std::vector<ColumnInfo> columns;
  std::vector<std::string> primary_key() const;  // by key position
  bool uses_rowid() const { return kind != "view" && primary_key().empty(); }
  bool has_column(std::string_view name) const;
};
// A table or view as the row routes read it, under the name they use.
using ObjectInfo = TableInfo;
using TableMeta = TableInfo;
inline bool has_column(const ObjectInfo& t, std::string_view name) { return t.has_column(name); }
inline std::vector<std::string> pk_columns(const ObjectInfo& t) { return t.primary_key(); }
inline bool uses_rowid(const ObjectInfo& t) { return t.uses_rowid(); }

using cloudflare::ErrorAnswer;

// One element of a "pragma table_info" answer as a column: texts that are
// not texts read as empty, the key position only when above 0.
ColumnInfo column_of(const json::Value& row);
// The same reading, under the name the schema read uses for every row of
// a table_info result.
ColumnInfo column_info(const json::Value& row);
// {from, table, to} of one foreign_key_list row, each null when absent;
// the row's other members are dropped.
json::Value foreign_key_row(const json::Value& row);
// The rows of each statement result of a D1 answer, in order: its
// `results` list, else an empty list (also for a result that is not an
// object); as many entries as the answer has results.
std::vector<json::Array> batch_rows(const json::Value& answer);
// {name, type, notnull, default, pk} as the browser shows a column.
json::Value column_view(const ColumnInfo& c);
// "<quoted column> asc".
std::string order_term(std::string_view column);
// " order by <quoted column> desc" when `dir` is "desc" in any letter
// case, else " order by <quoted column> asc".
std::string order_by(std::string_view column, std::string_view dir);
inline std::string order_clause(std::string_view column, std::string_view dir) { return order_by(column, dir); }
// The count of a table's rows as `c`, for the table listing.
std::string count_query(std::string_view table);
// The count of a page's rows as `total`, with the page's where text (none
// when empty).
std::string count_query(std::string_view table, std::string_view where);
inline std::string count_sql(std::string_view table, std::string_view where) { return count_query(table, where); }

// A table or view of the schema listing.
struct SchemaEntry {
  std::string name;
  std::string type;  // "table" or "view"
  json::Value sql;   // null when the listing had none
};
// One row of the sqlite_master listing: texts that are not texts read as
// empty, a missing `sql` as null.
SchemaEntry schema_entry(const json::Value& row);
// What the listing's batch of three pragmas per entry (table_info,
// index_list, foreign_key_list) says of the entry at `position`: results
// 3i, 3i+1 and 3i+2; a result that is missing or has no `results` list
// gives an empty list.
struct TableRecord {
  std::string name;
  std::string type;
  std::vector<ColumnInfo> columns;
  json::Array indexes;
  json::Array foreign_keys;
  json::Value sql;
};
TableRecord table_record(const SchemaEntry& entry, std::size_t position, const json::Value& results);
// The record of every entry from the batch's results, in entry order.
std::vector<TableRecord> assemble_tables(const std::vector<SchemaEntry>& entries, const json::Value& results);

// A database's schema: every table and view (by name) with its columns,
// index list and foreign keys, and each index's columns in key order. At
// most three requests; none after the listing when it is empty.
struct SchemaIndex {
  std::size_t table = 0;  // position in `tables`
  std::string name;
  bool unique = false;
  json::Array columns;
};
struct Schema {
  std::vector<TableRecord> tables;
  std::vector<SchemaIndex> indexes;
};
Result<Schema, ErrorAnswer> read_schema(const cloudflare::Client& c, const std::string& db);
// {name, kind, rowCount, columns, indexes, foreignKeys, sql} of one table
// or view; `indexes` are its {name, unique, columns}.
json::Value table_entry(const TableRecord& table, json::Array indexes, json::Value row_count);

// The database's record in the account's list (kept for a while), or 404
// "no such D1 database: <id>"; a failed listing is answered unchanged.
Result<json::Value, ErrorAnswer> ensure_database(const cloudflare::Credentials& cred, const std::string& db);

// 404 "no such table or view: <name>".
Result<TableInfo, ErrorAnswer> table_info(const cloudflare::Client& c, const std::string& db, const std::string& name);
inline Result<ObjectInfo, ErrorAnswer> describe_object(const cloudflare::Client& c, const std::string& db,
                                                       const std::string& name) {
  return table_info(c, db, name);
}
inline Result<TableMeta, ErrorAnswer> table_meta(const cloudflare::Client& c, const std::string& db,
                                                 const std::string& name) {
  return table_info(c, db, name);
}
// {tables: [table_entry…]}, with the row count of every table and view
// when there are 1 to 50 of them together (else every count is null).
Result<json::Value, ErrorAnswer> table_listing(const cloudflare::Client& c, const std::string& db);
inline Result<json::Value, ErrorAnswer> schema(const cloudflare::Client& c, const std::string& db) {
  return table_listing(c, db);
}
inline Result<json::Value, ErrorAnswer> list_tables(const cloudflare::Client& c, const std::string& db) {
  return table_listing(c, db);
}

struct PageAsk {
  std::optional<std::int64_t> limit, offset;
  std::optional<std::string> sort, dir, filter;
};
// {columns, rows, total, pk, rowid}
Result<json::Value, ErrorAnswer> rows_page(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                           const PageAsk& ask);

// The filters as " and "-joined conditions with their values, placeholders
// numbered from `first`; 400 "unknown filter op: <op>".
struct Where {
  std::string text;
  json::Array values;
};
Result<Where, ErrorAnswer> where_clause(const json::Array& filters, int first);
std::string default_order(const TableInfo& t);
// "select *[, _rowid_ as "_rowid_"] from <quoted table>[ where <where>]<order>
// limit ?<limit_at> offset ?<offset_at>".
std::string select_page(std::string_view table, const TableInfo& t, std::string_view where, std::string_view order,
                        int limit_at, int offset_at);
inline std::string select_page_sql(std::string_view table, const ObjectInfo& t, std::string_view where,
                                   std::string_view order, int limit_at, int offset_at) {
  return select_page(table, t, where, order, limit_at, offset_at);
}
inline std::string page_select(std::string_view table, const TableMeta& t, std::string_view where,
                               std::string_view order, int limit_at, int offset_at) {
  return select_page(table, t, where, order, limit_at, offset_at);
}
// A page's `columns`: the keys of its first row, else (an empty page) the
// object's columns and `_rowid_` when its rows are keyed by the row id.
json::Array answer_columns(const json::Array& rows, const TableInfo& t);

struct Exported {
  std::string content_type;
  std::string bytes;
};
// format "csv" or "json" (the route checks it).
Result<Exported, ErrorAnswer> export_table(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                           const std::string& format);
std::string csv_cell(const json::Value& v);
// The header line of the column names, then one line per row in column
// order (null for a missing cell); every line ends in CR LF.
std::string csv_text(const std::vector<std::string>& columns, const json::Array& rows);
// The row with each named BLOB column's value as {$blob, size}: a text
// keeps its text with its decoded Base64 size (0 when not Base64), a list
// of byte values becomes its Base64; anything else stays.
json::Value blob_cells(json::Value row, const std::vector<std::string>& blobs);
// A BLOB column: its declared type is the four letters "blob" in any case
// (not BLOB(16) nor LONGBLOB).
bool is_blob_type(std::string_view type);
// A row as the browser shows it: each BLOB column's bytes as {$blob, size}.
json::Value display_row(json::Value row, const TableInfo& t);

// Row writes by key: the inserted or changed row in its display form (null
// when an insert returned none), or the number of rows deleted. Every name is
// checked against the live table first; views are read-only.
Result<json::Value, ErrorAnswer> insert_row(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                            const json::Object& row);
Result<json::Value, ErrorAnswer> update_row(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                            const json::Object& key, const json::Object& set);
Result<std::int64_t, ErrorAnswer> delete_rows(const cloudflare::Client& c, const std::string& db,
                                              const std::string& table, const json::Array& keys);
// The deletion itself, the object already read: a view is refused, every key
// checked before anything is sent, one statement for a one-column key, one
// request per key for a composite one; the sum of the rows D1 says it
// removed.
Result<std::int64_t, ErrorAnswer> delete_rows(const cloudflare::Client& c, const std::string& db,
                                              const std::string& table, const ObjectInfo& t, const json::Array& keys);
inline constexpr std::size_t kMaxDeleteKeys = 500;
// The key columns a row is named by: the primary key in key order, else the
// rowid table's `_rowid_`.
std::vector<std::string> key_columns(const TableInfo& t);
// Whether a key names exactly the key columns, in any order; 400 "key
// must cover exactly the primary key (<cols>), got (<names sorted>)".
Result<void, ErrorAnswer> check_key(const std::vector<std::string>& key_columns, const json::Object& key);
// The where clause of one key, placeholders from `first`, after check_key.
Result<Where, ErrorAnswer> key_where(const TableInfo& t, const json::Object& key, int first);
// attachment; filename="<name without quotes or controls>.<ext>" and, for a
// name outside ASCII, filename*=UTF-8''<percent-encoded>.
std::string content_disposition(std::string_view table, std::string_view ext);

}  // namespace rez::d1

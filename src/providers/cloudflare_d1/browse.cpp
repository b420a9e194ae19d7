/*
 * Reads a D1 database for browsing: its schema, pages of a table's rows, and whole tables as CSV
 * or JSON. Small helpers build SQL text or reshape rows that D1 returned, and the larger functions
 * join them with requests through the Cloudflare client, handing back the first failed request's
 * error answer. Several statements often travel as one script, and their results are matched to
 * tables and indexes purely by position, so the order in which statements are built must agree
 * with the order in which they are read. Names go into the SQL through quote_ident, while filter
 * values, limits and offsets are bound as numbered parameters. No state is kept here between
 * calls.
 */
#include "providers/cloudflare_d1/browse.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "providers/cloudflare_d1/records.hpp"
#include "providers/cloudflare_d1/sql.hpp"

namespace rez::d1 {

namespace {

using cloudflare::json_error;
using cloudflare::member_or_null;

// Gives nothing for null, text or a fraction, so callers choose their own fallback instead of
// mistaking a missing number for 0.
std::optional<std::int64_t> int_of(const json::Value& v) {
  std::int64_t i = 0;
  if (v.is_integer() && v.get_i64(i)) return i;
  return std::nullopt;
}

// Entry i of a D1 answer's results (one per statement), as rows.
json::Array rows_at(const json::Value& result, std::size_t i) {
  // An answer with fewer entries than statements reads as having no rows for the rest, so callers
  // can index by statement number without checking first.
  if (!result.is_array() || i >= result.as_array().size()) return {};
  const json::Value& e = result.as_array()[i];
  const json::Value* rows = e.is_object() ? e.find("results") : nullptr;
  return rows && rows->is_array() ? rows->as_array() : json::Array{};
}

// The separator goes between parts only, so an empty list gives an empty string and a single part
// comes back unchanged.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

ColumnInfo column_of(const json::Value& row) {
  ColumnInfo c;
  if (auto pk = int_of(member_or_null(row, "pk")); pk && *pk > 0) c.pk = *pk;
  const json::Value name = member_or_null(row, "name");
  c.name = name.is_string() ? name.as_string() : "";
  const json::Value type = member_or_null(row, "type");
  c.type = type.is_string() ? type.as_string() : "";
  c.default_value = member_or_null(row, "dflt_value");
  auto nn = int_of(member_or_null(row, "notnull"));
  c.notnull = nn && *nn != 0;
  return c;
}

ColumnInfo column_info(const json::Value& row) { return column_of(row); }

json::Value foreign_key_row(const json::Value& row) {
  return json::Value(json::Object{
      {"from", member_or_null(row, "from")}, {"table", member_or_null(row, "table")}, {"to", member_or_null(row, "to")}});
}

// Puts in an empty array where a statement gave no rows, so entry k still belongs to statement k.
std::vector<json::Array> batch_rows(const json::Value& answer) {
  std::vector<json::Array> out;
  if (!answer.is_array()) return out;
  out.reserve(answer.as_array().size());
  for (std::size_t i = 0; i < answer.as_array().size(); ++i) out.push_back(rows_at(answer, i));
  return out;
}

// The result is filled by position, with the name before the type, though the query selects them
// the other way round. The SQL stays a JSON value so that a null survives.
SchemaEntry schema_entry(const json::Value& row) {
  const json::Value t = member_or_null(row, "type"), n = member_or_null(row, "name");
  return {n.is_string() ? n.as_string() : "", t.is_string() ? t.as_string() : "", member_or_null(row, "sql")};
}

// The place in the key is reduced to a yes or no here; primary_key() is where the order of the key
// columns is kept.
json::Value column_view(const ColumnInfo& c) {
  return json::Value(json::Object{{"name", c.name},
                                  {"type", c.type},
                                  {"notnull", c.notnull},
                                  {"default", c.default_value},
                                  {"pk", c.pk.has_value()}});
}

std::string order_term(std::string_view column) { return quote_ident(column) + " asc"; }

// The text starts with a space so it can be added straight after a table name or a where clause.
// The caller's direction is only compared, never copied into the SQL: "DESC" sorts descending, and
// an empty or unknown word sorts ascending.
std::string order_by(std::string_view column, std::string_view dir) {
  return " order by " + (text::ascii_iequals(dir, "desc") ? quote_ident(column) + " desc" : order_term(column));
}

// The count is named "c" here and "total" in the overload below. table_listing and rows_page look
// those names up, so each alias must change together with its reader.
std::string count_query(std::string_view table) { return "select count(*) as c from " + quote_ident(table); }

// The where text may hold placeholders, in which case the caller must bind the same values that
// where_clause returned with it.
std::string count_query(std::string_view table, std::string_view where) {
  std::string out = "select count(*) as total from " + quote_ident(table);
  if (!where.empty()) out += " where " + std::string(where);
  return out;
}

TableRecord table_record(const SchemaEntry& entry, std::size_t position, const json::Value& results) {
  TableRecord r{entry.name, entry.type, {}, rows_at(results, 3 * position + 1), rows_at(results, 3 * position + 2),
                entry.sql};
  for (const auto& row : rows_at(results, 3 * position)) r.columns.push_back(column_info(row));
  return r;
}

std::vector<TableRecord> assemble_tables(const std::vector<SchemaEntry>& entries, const json::Value& results) {
  std::vector<TableRecord> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) out.push_back(table_record(entries[i], i, results));
  return out;
}

// Sorts by place in the key rather than by column order. For a table with columns a and b and
// PRIMARY KEY (b, a), a has place 2 and b has place 1, so the result is b, a. The pointers refer
// into columns, which does not change meanwhile.
std::vector<std::string> TableInfo::primary_key() const {
  std::vector<const ColumnInfo*> keyed;
  for (const auto& c : columns)
    if (c.pk) keyed.push_back(&c);
  std::stable_sort(keyed.begin(), keyed.end(), [](auto* a, auto* b) { return *a->pk < *b->pk; });
  std::vector<std::string> out;
  for (auto* c : keyed) out.push_back(c->name);
  return out;
}

// Compares exactly, letter case included, although SQLite itself ignores ASCII case in column
// names: "ID" does not match a column declared as "id".
bool TableInfo::has_column(std::string_view name) const {
  return std::any_of(columns.begin(), columns.end(), [&](const ColumnInfo& c) { return c.name == name; });
}

// Looks the id up in the cached list of databases and returns its whole entry, or a 404 if the
// list has no such uuid.
Result<json::Value, ErrorAnswer> ensure_database(const cloudflare::Credentials& cred, const std::string& db) {
  auto list = cloudflare::d1_databases_cached(cred);
  if (!list) return std::unexpected(std::move(list.error()));
  for (auto& entry : *list)
    if (const json::Value* u = entry.find("uuid"); u && u->is_string() && u->as_string() == db) return std::move(entry);
  return std::unexpected(json_error(404, "no such D1 database: " + db));
}

Result<TableInfo, ErrorAnswer> table_info(const cloudflare::Client& c, const std::string& db, const std::string& name) {
  auto kind = cloudflare::d1_query(c, db, "select type from sqlite_master where type in ('table','view') and name=?1",
                                   json::Array{json::Value(name)});
  if (!kind) return std::unexpected(std::move(kind.error()));
  json::Array rows = cloudflare::d1_first_rows(*kind);
  // No row leaves the type null, so an unknown name and an unusable answer both end in the 404
  // below.
  const json::Value type = rows.empty() ? json::Value() : member_or_null(rows.front(), "type");
  if (!type.is_string()) return std::unexpected(json_error(404, "no such table or view: " + name));
  auto cols = cloudflare::d1_query(c, db, "pragma table_info(" + quote_ident(name) + ")", {});
  if (!cols) return std::unexpected(std::move(cols.error()));
  TableInfo t;
  t.kind = type.as_string();
  for (const auto& r : cloudflare::d1_first_rows(*cols)) t.columns.push_back(column_of(r));
  return t;
}

Result<Schema, ErrorAnswer> read_schema(const cloudflare::Client& c, const std::string& db) {
  auto listed = cloudflare::d1_query(
      c, db,
      "select type, name, sql from sqlite_master where type in ('table','view') and name not like 'sqlite_%' and name "
      "<> '_cf_KV' order by name",
      {});
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<SchemaEntry> entries;
  for (const auto& r : cloudflare::d1_first_rows(*listed)) entries.push_back(schema_entry(r));
  Schema out;
  // With nothing to describe, the next script would be empty, so the request is not made.
  if (entries.empty()) return out;

  std::vector<std::string> pragmas;
  for (const auto& o : entries)
    for (const char* p : {"table_info", "index_list", "foreign_key_list"})
      pragmas.push_back(std::string("pragma ") + p + "(" + quote_ident(o.name) + ")");
  auto described = cloudflare::d1_query(c, db, joined(pragmas, "; "), {});
  if (!described) return std::unexpected(std::move(described.error()));
  out.tables = assemble_tables(entries, *described);

  // The indexes of all the tables go into one flat list, each remembering its table's position, so
  // that a single script can ask for all their columns. Those are filled in below.
  for (std::size_t i = 0; i < out.tables.size(); ++i)
    for (const auto& r : out.tables[i].indexes) {
      const json::Value n = member_or_null(r, "name");
      if (!n.is_string()) continue;
      auto u = int_of(member_or_null(r, "unique"));
      out.indexes.push_back({i, n.as_string(), u && *u != 0, {}});
    }
  if (out.indexes.empty()) return out;
  std::vector<std::string> infos;
  for (const auto& ix : out.indexes) infos.push_back("pragma index_info(" + quote_ident(ix.name) + ")");
  auto got = cloudflare::d1_query(c, db, joined(infos, "; "), {});
  if (!got) return std::unexpected(std::move(got.error()));
  const std::vector<json::Array> rows = batch_rows(*got);
  // Result k belongs to index k because infos was built from the same list. The second bound
  // leaves the remaining indexes without columns if the answer is short.
  for (std::size_t k = 0; k < out.indexes.size() && k < rows.size(); ++k) {
    std::vector<std::pair<std::int64_t, std::string>> cols;
    for (const auto& r : rows[k]) {
      auto seq = int_of(member_or_null(r, "seqno"));
      const json::Value n = member_or_null(r, "name");
      // SQLite gives a null name for an indexed expression or the rowid, and such parts are
      // dropped: an index on lower(a) and b lists just b.
      if (seq && n.is_string()) cols.emplace_back(*seq, n.as_string());
    }
    // The order of columns is part of what an index means, so it is taken from seqno and not from
    // the order of arrival.
    std::stable_sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [seq, n] : cols) out.indexes[k].columns.push_back(json::Value(n));
  }
  return out;
}

// The row count is passed in because it comes from a later request than the schema; null means it
// was not counted.
json::Value table_entry(const TableRecord& table, json::Array indexes, json::Value row_count) {
  json::Array columns, fks;
  for (const auto& col : table.columns) columns.push_back(column_view(col));
  for (const auto& r : table.foreign_keys) fks.push_back(foreign_key_row(r));
  return json::Value(json::Object{{"name", table.name},
                                  {"kind", table.type},
                                  {"rowCount", std::move(row_count)},
                                  {"columns", json::Value(std::move(columns))},
                                  {"indexes", json::Value(std::move(indexes))},
                                  {"foreignKeys", json::Value(std::move(fks))},
                                  {"sql", table.sql}});
}

// Takes the schema from read_schema, adds the row counts and gives each table the indexes that
// carry its position.
Result<json::Value, ErrorAnswer> table_listing(const cloudflare::Client& c, const std::string& db) {
  auto read = read_schema(c, db);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::vector<TableRecord>& records = read->tables;

  // Tables and views alike are counted, in one request, when there are 1
  // to 50 of them together; with more, every count stays null.
  std::vector<json::Value> counts(records.size(), json::Value(nullptr));
  if (!records.empty() && records.size() <= 50) {
    std::vector<std::string> stmts;
    for (const auto& r : records) stmts.push_back(count_query(r.name));
    auto got = cloudflare::d1_query(c, db, joined(stmts, "; "), {});
    if (!got) return std::unexpected(std::move(got.error()));
    for (std::size_t k = 0; k < records.size(); ++k) {
      // A missing result leaves the count null, meaning unknown, while a result that holds no
      // usable number counts as 0.
      if (!got->is_array() || k >= got->as_array().size()) continue;
      json::Array rows = rows_at(*got, k);
      counts[k] = json::Value(rows.empty() ? 0 : int_of(member_or_null(rows.front(), "c")).value_or(0));
    }
  }

  json::Array out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    json::Array ix;
    for (const auto& x : read->indexes)
      if (x.table == i)
        ix.push_back(json::Value(json::Object{{"name", x.name}, {"unique", x.unique}, {"columns", json::Value(x.columns)}}));
    out.push_back(table_entry(records[i], std::move(ix), std::move(counts[i])));
  }
  return json::Value(json::Object{{"tables", json::Value(std::move(out))}});
}

// Joins the filters with "and", numbering placeholders from first. With first 1, the filters a eq
// 5, b is_null and c like "x%" give, quoting aside, "a = ?1 and b is null and c like ?2" with the
// values 5 and "x%". No filters give an empty text. Column names are not checked here, so the
// caller must do that beforehand, as rows_page does.
Result<Where, ErrorAnswer> where_clause(const json::Array& filters, int first) {
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"eq", "="}, {"neq", "!="}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}, {"like", "like"}};
  Where w;
  std::vector<std::string> parts;
  int n = first;
  for (const auto& f : filters) {
    const std::string col = member_or_null(f, "col").is_string() ? member_or_null(f, "col").as_string() : "";
    const std::string op = member_or_null(f, "op").is_string() ? member_or_null(f, "op").as_string() : "";
    const std::string c = quote_ident(col);
    // The null tests bind no value and so must not use up a number, or the later placeholders
    // would no longer line up with the values. They are separate operations because "= null"
    // matches no row in SQL.
    if (op == "is_null") {
      parts.push_back(c + " is null");
      continue;
    }
    if (op == "not_null") {
      parts.push_back(c + " is not null");
      continue;
    }
    // The operator's SQL comes from the fixed list and never from the request; an operation not in
    // it is refused with a 400.
    const auto* found = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& p) { return p.first == op; });
    if (found == std::end(kOps)) return std::unexpected(json_error(400, "unknown filter op: " + op));
    parts.push_back(c + " " + std::string(found->second) + " ?" + std::to_string(n++));
    w.values.push_back(member_or_null(f, "value"));
  }
  w.text = joined(parts, " and ");
  return w;
}

// Pages cut by limit and offset need a fixed order, or a row could show up twice or not at all. A
// table read with its rowid uses that; otherwise the key columns are listed, so such a table must
// have some. A view gets no order.
std::string default_order(const TableInfo& t) {
  if (t.kind == "view") return "";
  if (t.uses_rowid()) return " order by _rowid_ asc";
  std::vector<std::string> keys;
  for (const auto& k : t.primary_key()) keys.push_back(quote_ident(k));
  return " order by " + joined(keys, ", ");
}

// limit_at and offset_at are placeholder numbers, not the values themselves: after two filter
// values they are 3 and 4. "select *" leaves out the rowid, so it is asked for by name where the
// table uses it. The order text must bring its own leading space.
std::string select_page(std::string_view table, const TableInfo& t, std::string_view where, std::string_view order,
                        int limit_at, int offset_at) {
  std::string s = "select *";
  if (t.uses_rowid()) s += ", _rowid_ as \"_rowid_\"";
  s += " from " + quote_ident(table);
  if (!where.empty()) s += " where " + std::string(where);
  s += order;
  s += " limit ?" + std::to_string(limit_at) + " offset ?" + std::to_string(offset_at);
  return s;
}

// Matches the declared type as a whole in any letter case, so "BLOB" counts but "BLOB(16)" does
// not.
bool is_blob_type(std::string_view type) { return text::ascii_iequals(type, "blob"); }

namespace {

// Works out the decoded length without decoding: "aGk=" has 4 characters and one "=", so 4 / 4 * 3
// - 1 = 2 bytes. Text that isn't well-formed base64 gives 0, as empty text does.
std::size_t base64_size(std::string_view s) {
  if (s.size() % 4 != 0) return 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may fill only the last two places, and once it has begun no other character may
      // follow.
      if (i + 2 < s.size()) return 0;
      ++pad;
    } else if (!alpha || pad) {
      return 0;
    }
  }
  return s.size() / 4 * 3 - pad;
}

std::string base64(const std::string& bytes) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would
    // otherwise turn negative and spoil the higher bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One or two bytes may be left over, and "=" fills the group up to four characters. The two
  // bytes of "hi" become "aGk=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

// Replaces the named cells with an object holding base64 text and a byte count. Text is taken to
// be base64 already and passed on unchanged; an array of byte values is encoded, so [104,105]
// becomes {"$blob":"aGk=","size":2}. Null and other kinds of value stay as they are, as does a row
// that isn't an object.
json::Value blob_cells(json::Value row, const std::vector<std::string>& blobs) {
  if (!row.is_object()) return row;
  for (const auto& name : blobs) {
    json::Value* v = row.as_object().find(name);
    if (!v) continue;
    if (v->is_string()) {
      const std::size_t size = base64_size(v->as_string());
      *v = json::Value(json::Object{{"$blob", v->as_string()}, {"size", static_cast<std::uint64_t>(size)}});
    } else if (v->is_array()) {
      std::string bytes;
      bool all = true;
      for (const auto& b : v->as_array()) {
        auto i = int_of(b);
        // One element that isn't an integer from 0 to 255 means the array is not bytes, and the
        // whole cell is then left untouched.
        if (!i || *i < 0 || *i > 255) {
          all = false;
          break;
        }
        bytes += static_cast<char>(*i);
      }
      if (all)
        *v = json::Value(json::Object{{"$blob", base64(bytes)}, {"size", static_cast<std::uint64_t>(bytes.size())}});
    }
  }
  return row;
}

// Takes the names from the first row when there is one. An empty page still needs headings, so
// they then come from the table, with _rowid_ last, where select_page puts it.
json::Array answer_columns(const json::Array& rows, const TableInfo& t) {
  json::Array out;
  if (!rows.empty() && rows.front().is_object()) {
    for (const auto& [k, v] : rows.front().as_object()) out.push_back(json::Value(k));
    return out;
  }
  for (const auto& c : t.columns) out.push_back(json::Value(c.name));
  if (t.uses_rowid()) out.push_back(json::Value("_rowid_"));
  return out;
}

// Gives a single row the same blob treatment that rows_page gives a page.
json::Value display_row(json::Value row, const TableInfo& t) {
  std::vector<std::string> blobs;
  for (const auto& col : t.columns)
    if (is_blob_type(col.type)) blobs.push_back(col.name);
  return blobs.empty() ? row : blob_cells(std::move(row), blobs);
}

// Checks the table, the filter and the sort column before asking for any rows, so a bad request
// ends with its own 400 or 404 and not with an SQL error. Two more requests follow, one for the
// page and one for the total.
Result<json::Value, ErrorAnswer> rows_page(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                           const PageAsk& ask) {
  auto t = table_info(c, db, table);
  if (!t) return std::unexpected(std::move(t.error()));
  json::Array filters;
  // A filter of blanks alone counts as no filter.
  if (ask.filter && !text::trim(*ask.filter).empty()) {
    auto specs = json::read<std::vector<FilterSpec>>(text::trim(*ask.filter));
    if (!specs) return std::unexpected(json_error(400, "invalid filter: " + specs.error().message));
    for (auto& f : *specs)
      filters.push_back(json::Value(json::Object{
          {"col", f.col}, {"op", f.op}, {"value", f.value ? std::move(*f.value) : json::Value(nullptr)}}));
  }
  for (const auto& f : filters)
    if (!t->has_column(member_or_null(f, "col").as_string()))
      return std::unexpected(json_error(404, "no such column: " + member_or_null(f, "col").as_string()));
  // Filter values take the numbers from 1 up, so the count query can use the same text and values
  // without the limit and offset.
  auto where = where_clause(filters, 1);
  if (!where) return std::unexpected(std::move(where.error()));
  std::string order;
  if (ask.sort) {
    if (!t->has_column(*ask.sort)) return std::unexpected(json_error(404, "no such column: " + *ask.sort));
    order = order_by(*ask.sort, ask.dir.value_or(""));
  } else {
    order = default_order(*t);
  }
  // The limit is 100 when absent and otherwise held to 1 through 1000, so 0 becomes 1 and 5000
  // becomes 1000. A negative offset becomes 0.
  const std::int64_t limit = ask.limit ? std::clamp<std::int64_t>(*ask.limit, 1, 1000) : 100;
  const std::int64_t offset = ask.offset && *ask.offset > 0 ? *ask.offset : 0;
  // The order must match the placeholders: filter values first, then limit, then offset. With two
  // filter values, the limit is ?3 and the offset ?4.
  json::Array params = where->values;
  params.push_back(json::Value(limit));
  params.push_back(json::Value(offset));
  auto page = cloudflare::d1_query(c, db, select_page(table, *t, where->text, order, static_cast<int>(where->values.size()) + 1,
                                                       static_cast<int>(where->values.size()) + 2), params);
  if (!page) return std::unexpected(std::move(page.error()));
  json::Array rows = cloudflare::d1_first_rows(*page);
  std::vector<std::string> blobs;
  for (const auto& col : t->columns)
    if (is_blob_type(col.type)) blobs.push_back(col.name);
  if (!blobs.empty())
    for (auto& r : rows) r = blob_cells(std::move(r), blobs);
  // The total covers all the rows that match the filter, not just this page. It is a separate
  // request, so a write in between can make the two differ.
  auto counted = cloudflare::d1_query(c, db, count_query(table, where->text), where->values);
  if (!counted) return std::unexpected(std::move(counted.error()));
  json::Array count_rows = cloudflare::d1_first_rows(*counted);
  const std::int64_t total = count_rows.empty() ? 0 : int_of(member_or_null(count_rows.front(), "total")).value_or(0);
  json::Array columns = answer_columns(rows, *t);
  const auto pk = t->primary_key();
  // Without a primary key the answer says null rather than an empty list.
  json::Value pk_json(nullptr);
  if (!pk.empty()) {
    json::Array a;
    for (const auto& k : pk) a.push_back(json::Value(k));
    pk_json = json::Value(std::move(a));
  }
  return json::Value(json::Object{{"columns", json::Value(std::move(columns))},
                                  {"rows", json::Value(std::move(rows))},
                                  {"total", total},
                                  {"pk", std::move(pk_json)},
                                  {"rowid", t->uses_rowid()}});
}

// Null becomes an empty cell, just like empty text, and booleans become 1 or 0; numbers, arrays
// and objects are written as JSON. A cell with a comma, quote or line break is wrapped in quotes
// and its own quotes are doubled, so say "hi" becomes "say ""hi""".
std::string csv_cell(const json::Value& v) {
  std::string s;
  if (v.is_null()) s = "";
  else if (v.is_bool()) s = v.as_bool() ? "1" : "0";
  else if (v.is_string()) s = v.as_string();
  else s = json::write(v);
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Reads the table in pages of 1000, up to 100000 rows, and holds them all in memory before
// writing. Any format other than "json" gives CSV. Cells go out as D1 gave them, without the blob
// objects that rows_page makes.
Result<Exported, ErrorAnswer> export_table(const cloudflare::Client& c, const std::string& db, const std::string& table,
                                           const std::string& format) {
  auto t = table_info(c, db, table);
  if (!t) return std::unexpected(std::move(t.error()));
  const std::string stmt = select_page(table, *t, "", default_order(*t), 1, 2);
  json::Array rows;
  constexpr std::int64_t kMost = 100000, kPage = 1000;
  while (static_cast<std::int64_t>(rows.size()) < kMost) {
    // The rows read so far are the next offset, so default_order has to keep the order steady from
    // one page to the next.
    const std::int64_t read = static_cast<std::int64_t>(rows.size());
    const std::int64_t limit = std::min(kPage, kMost - read);
    auto page = cloudflare::d1_query(c, db, stmt, json::Array{json::Value(limit), json::Value(read)});
    if (!page) return std::unexpected(std::move(page.error()));
    json::Array got = cloudflare::d1_first_rows(*page);
    const auto n = static_cast<std::int64_t>(got.size());
    for (auto& r : got) rows.push_back(std::move(r));
    // A page that isn't full is the last one: 2500 rows take reads of 1000, 1000 and 500. With
    // exactly 2000, a third read comes back empty and ends the loop.
    if (n < limit) break;
  }
  if (format == "json") return Exported{"application/json", json::write(json::Value(std::move(rows)))};
  std::vector<std::string> names;
  for (const auto& n : answer_columns(rows, *t)) names.push_back(n.as_string());
  return Exported{"text/csv", csv_text(names, rows)};
}

// Cells are looked up by column name, so the order of keys in a row doesn't matter and a missing
// key gives an empty cell. Each line ends in CRLF, the last one too, and without rows only the
// heading line is written.
std::string csv_text(const std::vector<std::string>& columns, const json::Array& rows) {
  std::string out;
  auto line = [&](auto cell_of) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      out += cell_of(columns[i]);
    }
    out += "\r\n";
  };
  line([](const std::string& n) { return csv_cell(json::Value(n)); });
  for (const auto& r : rows) line([&](const std::string& n) { return csv_cell(member_or_null(r, n)); });
  return out;
}

// Builds the header for a download. A table named naïve exported as csv gets the plain name
// na_ve.csv, followed by filename* with naïve.csv percent-encoded.
std::string content_disposition(std::string_view table, std::string_view ext) {
  // The plain name: no double quotes, backslashes or control characters,
  // and only ASCII (what a header carries everywhere); the whole name goes
  // in filename* when it is not ASCII.
  std::string plain, full;
  bool ascii = true;
  for (std::size_t i = 0; i < table.size();) {
    auto d = text::decode_step(table.substr(i));
    const std::string_view ch = table.substr(i, d.len);
    // Steps at least one byte even if the decoder reports a length of 0, so the loop always ends.
    i += d.len ? d.len : 1;
    // Characters dropped here are missing from both names, whereas a backslash is left out of the
    // plain name alone. As a backslash is ASCII, it does not bring in filename* by itself: a\b
    // gives just ab.csv.
    if (!d.valid || d.cp < 0x20 || d.cp == 0x7f || (d.cp >= 0x80 && d.cp <= 0x9f) || d.cp == '"') continue;
    full += ch;
    if (d.cp >= 0x80) {
      // One underscore stands for the whole character, however many bytes it takes.
      ascii = false;
      plain += '_';
    } else if (d.cp != '\\') {
      plain += ch;
    }
  }
  std::string out = "attachment; filename=\"" + plain + "." + std::string(ext) + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + text::percent_encode(full + "." + std::string(ext));
  return out;
}

}  // namespace rez::d1

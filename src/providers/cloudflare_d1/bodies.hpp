#pragma once
// The request bodies of the D1 browser's routes (/api/cloud/d1/:id/...).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::cloudflare_d1 {

// POST query: a script, the parameters its statements with "?" bind, and
// whether only reading statements may run.
struct QueryBody {
  std::string sql;
  std::vector<json::Value> params;
  bool read_only = false;
  static const json::Record<QueryBody>& json_record();
};

// PUT queries: a new saved query, or the one of `id` changed in place.
struct QueryPutBody {
  std::optional<std::string> id;
  std::string name;
  std::string sql;
  static const json::Record<QueryPutBody>& json_record();
};

// GET tables/:table/rows: one page.
struct RowsQuery {
  static constexpr bool kQuery = true;
  std::optional<std::int64_t> limit, offset;
  std::optional<std::string> sort, dir, filter;
  static const json::Record<RowsQuery>& json_record();
};

// GET export/:table: "csv" (the default) or "json".
struct ExportQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> format;
  static const json::Record<ExportQuery>& json_record();
};

// DELETE queries?id=… (the id may come in the body instead).
struct QueryIdQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> id;
  static const json::Record<QueryIdQuery>& json_record();
};

// POST tables/:table/rows: the new row, column by column.
struct RowInsertBody {
  json::Value row;  // an object
  static const json::Record<RowInsertBody>& json_record();
};

// POST tables/:table/rows/update: the row named by its full key, and the
// columns to change.
struct RowUpdateBody {
  json::Value key;  // an object
  json::Value set;  // an object
  static const json::Record<RowUpdateBody>& json_record();
};

// POST tables/:table/rows/delete: the rows named by their full keys.
struct RowsDeleteBody {
  std::vector<json::Value> keys;
  static const json::Record<RowsDeleteBody>& json_record();
};

// DELETE queries.
struct QueryDeleteBody {
  std::string id;
  static const json::Record<QueryDeleteBody>& json_record();
};

// POST ddl: one of the eight schema changes, tagged by "action" (which may
// stand anywhere in the object; in the array form it comes first). A
// column's "default" keeps whether it was given as null.
struct DdlColumnBody {
  std::string name;
  std::string type;
  bool pk = false;
  bool notnull = false;
  json::Patch<json::Value> default_value;
  bool unique = false;
  static const json::Record<DdlColumnBody>& json_record();
};
namespace ddl {
struct CreateTable {
  static constexpr std::string_view json_tag = "createTable";
  std::string name;
  std::vector<DdlColumnBody> columns;
  bool if_not_exists = false;
  static const json::Record<CreateTable>& json_record();
};
struct DropTable {
  static constexpr std::string_view json_tag = "dropTable";
  std::string name;
  static const json::Record<DropTable>& json_record();
};
struct RenameTable {
  static constexpr std::string_view json_tag = "renameTable";
  std::string name, to;
  static const json::Record<RenameTable>& json_record();
};
struct AddColumn {
  static constexpr std::string_view json_tag = "addColumn";
  std::string table;
  DdlColumnBody column;
  static const json::Record<AddColumn>& json_record();
};
struct DropColumn {
  static constexpr std::string_view json_tag = "dropColumn";
  std::string table, name;
  static const json::Record<DropColumn>& json_record();
};
struct RenameColumn {
  static constexpr std::string_view json_tag = "renameColumn";
  std::string table, name, to;
  static const json::Record<RenameColumn>& json_record();
};
struct CreateIndex {
  static constexpr std::string_view json_tag = "createIndex";
  std::string table, name;
  std::vector<std::string> columns;
  bool unique = false;
  static const json::Record<CreateIndex>& json_record();
};
struct DropIndex {
  static constexpr std::string_view json_tag = "dropIndex";
  std::string name;
  static const json::Record<DropIndex>& json_record();
};
}  // namespace ddl
// The body read as its record and written back as the object the schema
// change is built from (every key the variant has, "action" first), or the
// reader's sentence.
Result<json::Value> read_ddl_action(std::string_view body);

}  // namespace rez::cloudflare_d1

#pragma once
// The request bodies of the D1 browser's routes (/api/cloud/d1/:id/...).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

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

}  // namespace rez::cloudflare_d1

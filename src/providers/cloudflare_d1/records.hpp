#pragma once
// The D1 browser's own records: one condition of the row browser's filter
// (the rows route's `filter`, a JSON array of them as text) and one saved
// query of d1-queries.json.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::d1 {

// {col, op, value}: value null reads as none; the op is the route's to judge.
struct FilterSpec {
  std::string col;
  std::string op;
  std::optional<json::Value> value;
  static const json::Record<FilterSpec>& json_record();
};

// {id, name, sql, updatedAt}, all four needed.
struct SavedQuery {
  std::string id;
  std::string name;
  std::string sql;
  std::string updated_at;
  static const json::Record<SavedQuery>& json_record();
};

}  // namespace rez::d1

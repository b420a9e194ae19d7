#pragma once
// The request bodies of the D1 browser's routes (/api/cloud/d1/:id/...).
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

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

// DELETE queries.
struct QueryDeleteBody {
  std::string id;
  static const json::Record<QueryDeleteBody>& json_record();
};

}  // namespace rez::cloudflare_d1

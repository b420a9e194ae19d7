#pragma once
// The local D1 routes' inputs: the overview's `folder` query and the body
// of both query routes.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::d1_local {

// GET …/d1/local?folder=
struct LocalFolderQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> folder;
  static const json::Record<LocalFolderQuery>& json_record();
};

// POST …/d1/local/query and …/read (which never writes): the database by
// binding, name or id, the SQL, its parameters, whether it may write, and
// the app folder below the repository.
struct QueryBody {
  std::optional<std::string> database;
  std::string sql;
  std::vector<json::Value> params;
  bool write = false;
  std::optional<std::string> folder;
  static const json::Record<QueryBody>& json_record();
};

}  // namespace rez::d1_local

#pragma once
// The request records of the handbook routes: the queries, the entry write
// of POST and PUT, and the reset body.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::handbook {

struct IndexQuery {
  std::optional<std::string> status;
  static constexpr bool kQuery = true;
  static const json::Record<IndexQuery>& json_record();
};

struct SearchQuery {
  std::optional<std::string> q, status, group;
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<SearchQuery>& json_record();
};

struct EntryQuery {
  std::optional<std::string> id;
  static constexpr bool kQuery = true;
  static const json::Record<EntryQuery>& json_record();
};

struct AssetQuery {
  std::optional<std::string> path;
  static constexpr bool kQuery = true;
  static const json::Record<AssetQuery>& json_record();
};

// POST and PUT /api/handbook/entry.
struct EntryWrite {
  std::string id;
  std::optional<std::string> title, status, body;
  std::optional<std::vector<std::string>> tags, tools, cli, routes;
  std::optional<std::string> ifHash;
  bool force = false;
  static const json::Record<EntryWrite>& json_record();
};

// POST /api/handbook/reset.
struct ResetBody {
  std::string id;
  static const json::Record<ResetBody>& json_record();
};

}  // namespace rez::handbook

#pragma once
// The query records of the account routes (/api/cloud/...).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::cloudflare_api {

// GET r2/:bucket/objects: one folder level, one page.
struct ListObjectsQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> prefix;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> per_page;
  static const json::Record<ListObjectsQuery>& json_record();
};

}  // namespace rez::cloudflare_api

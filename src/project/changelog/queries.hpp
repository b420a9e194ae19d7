#pragma once
// The query record of GET /api/projects/:id/changelog, the mutation log:
// keep one tool's entries, or those whose serialised arguments contain a
// text (a record id finds that record's activity), at most `limit`.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::changelog {

struct ChangelogQuery {
  std::optional<std::string> tool;
  std::optional<std::string> contains;
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<ChangelogQuery>& json_record();
};

}  // namespace rez::changelog

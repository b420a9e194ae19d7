#pragma once
// The query of GET /api/release-notes, every feature of the system release
// by release.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::release_notes {

// Words a feature must all have, a release and an area to narrow to, and
// the most features listed.
struct ReleaseNotesQuery {
  std::optional<std::string> search;
  std::optional<std::string> release;
  std::optional<std::string> area;
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<ReleaseNotesQuery>& json_record();
};

}  // namespace rez::release_notes

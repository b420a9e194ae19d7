#pragma once
// Query records that routes of many areas share: a long wait's bound in
// seconds and a listing's project filter.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {

// The waits on an answer (a card, a question, an agent-mail message): `s`,
// the most seconds to hold the request; the route's own default and cap
// apply to it.
struct WaitQuery {
  std::optional<std::uint64_t> s;
  static constexpr bool kQuery = true;
  static const json::Record<WaitQuery>& json_record();
};

// The routes that narrow what they show to one project: `project`, the
// project's id (what an empty one means is the route's).
struct ProjectQuery {
  std::optional<std::string> project;
  static constexpr bool kQuery = true;
  static const json::Record<ProjectQuery>& json_record();
};

}  // namespace rez::api

/*
 * Turns the query of the graph view and of the search into the parameter structs the graph and
 * search code take, filling in defaults and clamping counts to their ranges. The graph side starts
 * from the raw query text, so it parses its own numbers and can refuse; the search side starts
 * from an already decoded record and has no refusal to give.
 */
#include "kg/kg_api/read_query.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "control/api/helpers.hpp"
#include "kg/kg_api/shapes.hpp"

namespace rez::kg_api {

namespace {

api::Failure read_query_refusal(std::string_view why) {
  return api::Failure(api::ApiError{400, "Failed to deserialize query string: " + std::string(why)});
}

// A whole decimal number at most `max` (one leading "+" allowed), none when
// absent, in the query reader's words otherwise.
Result<std::optional<std::uint64_t>, api::Failure> read_query_number(const std::optional<std::string>& raw,
                                                                     std::uint64_t max) {
  if (!raw) return std::optional<std::uint64_t>();
  std::string_view s = *raw;
  if (s.empty()) return std::unexpected(read_query_refusal("cannot parse integer from empty string"));
  if (s.front() == '+') s.remove_prefix(1);
  // A lone "+" ends here, reported as a bad digit and not as an empty string.
  if (s.empty()) return std::unexpected(read_query_refusal("invalid digit found in string"));
  std::uint64_t n = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(read_query_refusal("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, so `n` never passes `max`: with 255, "25" followed by
    // 5 gives (255 - 5) / 10 = 25 and is kept, followed by 6 it gives 24 and is over. The loop
    // still runs on after that, so "999x" is refused for its letter and not for its size.
    if (n > (max - d) / 10) over = true;
    if (!over) n = n * 10 + d;
  }
  if (over) return std::unexpected(read_query_refusal("number too large to fit in target type"));
  return std::optional<std::uint64_t>(n);
}

constexpr std::uint64_t kReadQueryU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kReadQueryU8 = 255;

}  // namespace

Result<GraphParams, api::Failure> graph_params(std::string_view query) {
  // The indices into `f` below follow the order of this list, so a key added in the middle shifts
  // the later ones.
  auto q = api::query_fields(query, {"lens", "center", "depth", "kinds", "status", "source", "path", "limit",
                                     "direction", "groupBy", "mode", "paths", "base"});
  if (!q) return std::unexpected(api::Failure(std::move(q.error())));
  auto& f = *q;
  auto depth = read_query_number(f[2], kReadQueryU8);
  if (!depth) return std::unexpected(std::move(depth.error()));
  auto limit = read_query_number(f[7], kReadQueryU64);
  if (!limit) return std::unexpected(std::move(limit.error()));
  GraphParams p;
  graph::SubgraphQuery& v = p.view;
  v.lens = f[0].value_or("all");
  v.center = f[1];
  // Zero is kept for the view and 9 becomes 3. Without a depth the view takes 1, while the impact
  // depth below takes 2 and is never under 1.
  v.depth = static_cast<std::uint8_t>(std::min<std::uint64_t>(depth->value_or(1), 3));
  v.kinds = comma_list(f[3]);
  v.status = f[4];
  v.sources = comma_list(f[5]);
  v.path = f[6];
  v.limit = std::clamp<std::uint64_t>(limit->value_or(v.lens == "code" ? 250 : 400), 1, 1500);
  switch (direction_param(f[8])) {
    case Direction::In: v.direction = graph::Direction::In; break;
    case Direction::Out: v.direction = graph::Direction::Out; break;
    case Direction::Both: v.direction = graph::Direction::Both; break;
  }
  if (f[9] && !f[9]->empty() && *f[9] != "none") p.group_by = f[9];
  p.impact = f[10] && *f[10] == "impact";
  p.paths = comma_list(f[11]);
  p.base = f[12];
  p.impact_depth = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(depth->value_or(2), 1, 3));
  return p;
}

search::SearchRequest search_params(const KgSearchQuery& q) {
  search::SearchRequest r;
  r.q = q.q;
  r.lens = q.lens.value_or("all");
  r.kinds = comma_list(q.kinds);
  r.families = comma_list(q.families);
  r.status = q.status;
  r.source = comma_list(q.source);
  r.path = q.path;
  r.limit = std::clamp<std::uint64_t>(q.limit.value_or(20), 1, 100);
  // Zero stays zero here, where `limit` and `per_node` are raised to at least 1.
  r.expand = std::min<std::uint8_t>(q.expand.value_or(1), 2);
  switch (search_mode(q.mode)) {
    case SearchMode::Lexical: r.mode = search::Mode::Lexical; break;
    case SearchMode::Vector: r.mode = search::Mode::Vector; break;
    case SearchMode::Hybrid: r.mode = search::Mode::Hybrid; break;
  }
  r.per_node = std::clamp<std::uint8_t>(q.per_node.value_or(r.lens == "code" ? 2 : 1), 1, 5);
  return r;
}

}  // namespace rez::kg_api

// The walk and subgraph bodies: their records and the bounds the routes put
// on them before the jobs run.
#include <algorithm>

#include "base/json/record.hpp"
#include "ops/ops.hpp"
#include "zid/sql_graph/sql_graph.hpp"

namespace rez::ops {

// Built on the first call and shared. Cap and the two include flags are marked as defaulted;
// seeds, dir, rels and depth are not.
const json::Record<WalkBody>& WalkBody::json_record() {
  static const auto r = json::record<WalkBody>(
      "WalkBody", json::field("seeds", &WalkBody::seeds), json::field("dir", &WalkBody::dir),
      json::field("rels", &WalkBody::rels), json::field("depth", &WalkBody::depth),
      json::field("cap", &WalkBody::cap).defaulted(),
      json::field("includeInferred", &WalkBody::include_inferred).defaulted(),
      json::field("includeAmbiguous", &WalkBody::include_ambiguous).defaulted());
  return r;
}

const json::Record<SubgraphBody>& SubgraphBody::json_record() {
  static const auto r = json::record<SubgraphBody>(
      "SubgraphBody", json::field("lens", &SubgraphBody::lens).defaulted(),
      json::field("center", &SubgraphBody::center).defaulted(), json::field("depth", &SubgraphBody::depth).defaulted(),
      json::field("kinds", &SubgraphBody::kinds).defaulted(), json::field("status", &SubgraphBody::status).defaulted(),
      json::field("source", &SubgraphBody::source).defaulted(),
      json::field("pathPrefix", &SubgraphBody::path_prefix).defaulted(),
      json::field("limit", &SubgraphBody::limit).defaulted(),
      json::field("direction", &SubgraphBody::direction).defaulted());
  return r;
}

// The checks run in the order direction, relations, seeds, and the first that fails is the one
// answered. The body is taken by value so that its lists can be moved into the plan.
zavava_server::Outcome<WalkPlan> shape_walk(WalkBody body) {
  using zavava_server::ApiError;
  auto dir = parse_direction(body.dir);
  if (!dir) return fail_with(dir.error());
  // An empty dir parses as Both, so it is refused here together with "both".
  if (*dir == Direction::Both) return fail_with(ApiError::bad_request("dir must be 'in' or 'out'"));
  if (body.rels.empty()) return fail_with(ApiError::bad_request("rels is required: the relations to walk along"));
  // 500 seeds pass, 501 are refused rather than cut.
  if (body.seeds.empty() || body.seeds.size() > 500)
    return fail_with(ApiError::bad_request("seeds must hold 1 to 500 node ids"));
  WalkPlan p;
  p.seeds = std::move(body.seeds);
  p.out = *dir == Direction::Out;
  p.rels = std::move(body.rels);
  p.depth = body.depth;
  // An out-of-range cap is pulled in, not refused: 0 becomes 1 and 9000 becomes 5000.
  p.cap = std::clamp<std::uint64_t>(body.cap.value_or(200), 1, 5000);
  p.include_inferred = body.include_inferred;
  p.include_ambiguous = body.include_ambiguous;
  return p;
}

zavava_server::Outcome<sql_graph::SubgraphBody> shape_subgraph(SubgraphBody body) {
  auto dir = parse_direction(body.direction);
  if (!dir) return fail_with(dir.error());
  sql_graph::SubgraphBody p;
  p.lens = body.lens.value_or("all");
  p.center = std::move(body.center);
  // Only the upper end is bounded: 7 becomes 3, while 0 stays 0.
  p.depth = std::min<std::uint8_t>(body.depth.value_or(1), 3);
  // The parsed direction is written back as a word, so an absent or empty one reaches the job as
  // "both".
  p.direction = *dir == Direction::In ? "in" : *dir == Direction::Out ? "out" : "both";
  p.kinds = std::move(body.kinds);
  p.status = std::move(body.status);
  p.source = std::move(body.source);
  p.path_prefix = std::move(body.path_prefix);
  // As with the walk's cap, 0 becomes 1 and 5000 becomes 1500.
  p.limit = std::clamp<std::uint64_t>(body.limit.value_or(400), 1, 1500);
  return p;
}

}  // namespace rez::ops

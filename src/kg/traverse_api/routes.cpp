/*
 * Answers four knowledge-graph requests about a project over HTTP: callers, impact, skeleton and
 * map. Each handler first makes sure the project exists, then fills in the route's own defaults,
 * builds a ServiceHost on the state's root and runs the traversal. traverse_answer turns the
 * outcome into JSON or into a failure made by kg_api::error_reply_for, which also words the other
 * refusals made here. The json_record tables tie the names in the request to the struct fields.
 */
#include "kg/traverse_api/routes.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "kg/kg_api/errors.hpp"
#include "kg/traverse_host/host.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::traverse_api {

// GET /api/projects/:id/kg/callers: the symbol or node, the direction, the
// depth ("all" or a number, read by the route), a path, the most rows, and
// the two switches the route reads as yes or no.
struct CallersQuery {
  std::optional<std::string> symbol;
  std::optional<std::string> id;
  std::optional<std::string> direction;
  // Kept as text, like the two switches below, so that traverse_depth and traverse_bool decide
  // what an odd value means.
  std::optional<std::string> depth;
  std::optional<std::string> path;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> include_inferred;
  std::optional<std::string> include_ambiguous;
  static constexpr bool kQuery = true;
  static const json::Record<CallersQuery>& json_record();
};

const json::Record<CallersQuery>& CallersQuery::json_record() {
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // thread-safe. A new field must be listed here as well as in the struct.
  static const auto r = json::record<CallersQuery>(
      "CallersQuery", json::field("symbol", &CallersQuery::symbol), json::field("id", &CallersQuery::id),
      json::field("direction", &CallersQuery::direction), json::field("depth", &CallersQuery::depth),
      json::field("path", &CallersQuery::path), json::field("limit", &CallersQuery::limit),
      json::field("includeInferred", &CallersQuery::include_inferred),
      json::field("includeAmbiguous", &CallersQuery::include_ambiguous));
  return r;
}

// GET /api/projects/:id/kg/skeleton: the file (the route refuses none).
struct SkeletonQuery {
  std::optional<std::string> path;
  static constexpr bool kQuery = true;
  static const json::Record<SkeletonQuery>& json_record();
};

const json::Record<SkeletonQuery>& SkeletonQuery::json_record() {
  static const auto r = json::record<SkeletonQuery>("SkeletonQuery", json::field("path", &SkeletonQuery::path));
  return r;
}

// GET /api/projects/:id/kg/map: the most folders (40 when absent).
struct KgMapQuery {
  std::optional<std::uint64_t> max_dirs;
  static constexpr bool kQuery = true;
  static const json::Record<KgMapQuery>& json_record();
};

const json::Record<KgMapQuery>& KgMapQuery::json_record() {
  static const auto r = json::record<KgMapQuery>("KgMapQuery", json::field("maxDirs", &KgMapQuery::max_dirs));
  return r;
}

namespace {

// Each field is marked as defaulted, so a body may leave it out. The optionals stay empty then,
// and post_impact puts in its own values: depth 2, work included, inferred and ambiguous left out.
struct ImpactBody {
  std::vector<std::string> paths;
  std::optional<std::string> base;
  std::optional<std::uint8_t> depth;
  std::optional<bool> include_work, include_inferred, include_ambiguous;
  static const json::Record<ImpactBody>& json_record() {
    static const auto r = json::record<ImpactBody>(
        "ImpactBody", json::field("paths", &ImpactBody::paths).defaulted(),
        json::field("base", &ImpactBody::base).defaulted(), json::field("depth", &ImpactBody::depth).defaulted(),
        json::field("includeWork", &ImpactBody::include_work).defaulted(),
        json::field("includeInferred", &ImpactBody::include_inferred).defaulted(),
        json::field("includeAmbiguous", &ImpactBody::include_ambiguous).defaulted());
    return r;
  }
};

// The project must exist; its refusal as the knowledge-graph routes answer
// it.
std::optional<api::Failure> traverse_project(api::Context& cx, const std::string& id) {
  // The result reads the other way round from most checks: nullopt means go on, a value is the
  // refusal to send. An ApiError is worded anew from its message, and other forms of failure are
  // passed on as they are.
  auto p = api::Project::resolve(cx, id);
  if (p) return std::nullopt;
  if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return kg_api::error_reply_for(e->message);
  return std::move(p.error());
}

// callers' depth text: "all" is unbounded; digits (one leading "+") up to
// 255 clamped to 1..3; anything else 1.
std::pair<bool, std::uint8_t> traverse_depth(const std::optional<std::string>& raw) {
  // The first of the pair says whether the depth is limited. For "all" it is false and the 1
  // beside it is only a filler. The empty text must be caught here, because front() below needs a
  // character.
  if (!raw || raw->empty()) return {true, 1};
  if (*raw == "all") return {false, 1};
  std::string_view s = *raw;
  if (s.front() == '+') s.remove_prefix(1);
  // At most three digits get through, so stoul can neither throw nor overflow. "0005" is refused
  // for its length and gives 1, while "005" is read as 5.
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos) return {true, 1};
  unsigned n = static_cast<unsigned>(std::stoul(std::string(s)));
  if (n > 255) return {true, 1};
  // "0" becomes 1, "+2" stays 2 and "7" becomes 3. So 255 gives 3, but 256 has already fallen back
  // to 1 above.
  return {true, static_cast<std::uint8_t>(std::clamp(n, 1u, 3u))};
}

// A boolean query value: "true"/"1"/"yes" true, "false"/"0"/"no" false,
// anything else (or absent) the default.
bool traverse_bool(const std::optional<std::string>& raw, bool fallback) {
  // Case does not matter: "YES" is true. An empty or unknown text gives the fallback instead of an
  // error.
  if (!raw) return fallback;
  std::string v = text::ascii_lower(*raw);
  if (v == "true" || v == "1" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "no") return false;
  return fallback;
}

// The common end of the four handlers: a failed traversal becomes an error reply made from its
// message, a good one becomes JSON.
template <class T>
Result<json::Value, api::Failure> traverse_answer(Result<T> got) {
  if (!got) return std::unexpected(kg_api::error_reply_for(std::move(got.error().message)));
  return json::to_value(*got);
}

Result<json::Value, api::Failure> get_callers(api::Context& cx, const CallersQuery& q, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
  traverse::CallersRequest req;
  req.symbol = q.symbol;
  req.id = q.id;
  // Only the exact text "out" asks for outgoing edges; a missing or different direction leaves
  // this false.
  req.outgoing = q.direction && *q.direction == "out";
  std::tie(req.depth_limited, req.depth) = traverse_depth(q.depth);
  req.path = q.path;
  // Without a limit the request keeps its own default. The cap is applied in 64 bits before the
  // cast, so a huge number becomes 500 and is not cut off first on a platform with a smaller
  // size_t.
  if (q.limit) req.limit = static_cast<std::size_t>(std::min<std::uint64_t>(*q.limit, 500));
  // Inferred edges count here unless the query says no, while post_impact leaves them out unless
  // the body asks for them.
  req.include_inferred = traverse_bool(q.include_inferred, true);
  req.include_ambiguous = traverse_bool(q.include_ambiguous, false);
  traverse_host::ServiceHost host(cx.state().root);
  return traverse_answer(traverse::callers(id.value, host, req));
}

Result<json::Value, api::Failure> post_impact(api::Context& cx, const ImpactBody& body, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
  // The check runs before the request is built, so a base it refuses never reaches
  // traverse::impact.
  if (body.base)
    if (auto flag = traverse_host::check_not_flag(*body.base); !flag)
      return std::unexpected(kg_api::error_reply_for(std::move(flag.error().message)));
  traverse::ImpactRequest req;
  req.paths = body.paths;
  req.base = body.base;
  req.depth = body.depth.value_or(2);
  req.include_work = body.include_work.value_or(true);
  req.include_inferred = body.include_inferred.value_or(false);
  req.include_ambiguous = body.include_ambiguous.value_or(false);
  traverse_host::ServiceHost host(cx.state().root);
  return traverse_answer(traverse::impact(id.value, host, req));
}

Result<json::Value, api::Failure> get_skeleton(api::Context& cx, const SkeletonQuery& q, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
  // Must come before the call below, which dereferences path.
  if (!q.path) return std::unexpected(kg_api::error_reply_for("kg/skeleton needs a `path` query parameter"));
  traverse_host::ServiceHost host(cx.state().root);
  return traverse_answer(traverse::skeleton(id.value, host, *q.path));
}

Result<json::Value, api::Failure> get_map(api::Context& cx, const KgMapQuery& q, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
  traverse_host::ServiceHost host(cx.state().root);
  return traverse_answer(traverse::map(id.value, host, q.max_dirs.value_or(40)));
}

}  // namespace

// The ":id" in each path is what the handlers receive as api::Param<"id">, so the two names have
// to stay the same.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/kg/callers", &get_callers);
  routes.post("/api/projects/:id/kg/impact", &post_impact);
  routes.get("/api/projects/:id/kg/skeleton", &get_skeleton);
  routes.get("/api/projects/:id/kg/map", &get_map);
}

}  // namespace rez::traverse_api

// Used outside the namespaces with full names, once for each query struct. ImpactBody arrives as a
// body and is not listed.
REZ_QUERY_RECORD(rez::traverse_api::CallersQuery);
REZ_QUERY_RECORD(rez::traverse_api::SkeletonQuery);
REZ_QUERY_RECORD(rez::traverse_api::KgMapQuery);

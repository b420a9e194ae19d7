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

namespace {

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
  auto p = api::Project::resolve(cx, id);
  if (p) return std::nullopt;
  if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return kg_api::error_reply_for(e->message);
  return std::move(p.error());
}

// callers' depth text: "all" is unbounded; digits (one leading "+") up to
// 255 clamped to 1..3; anything else 1.
std::pair<bool, std::uint8_t> traverse_depth(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return {true, 1};
  if (*raw == "all") return {false, 1};
  std::string_view s = *raw;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos) return {true, 1};
  unsigned n = static_cast<unsigned>(std::stoul(std::string(s)));
  if (n > 255) return {true, 1};
  return {true, static_cast<std::uint8_t>(std::clamp(n, 1u, 3u))};
}

// A boolean query value: "true"/"1"/"yes" true, "false"/"0"/"no" false,
// anything else (or absent) the default.
bool traverse_bool(const std::optional<std::string>& raw, bool fallback) {
  if (!raw) return fallback;
  std::string v = text::ascii_lower(*raw);
  if (v == "true" || v == "1" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "no") return false;
  return fallback;
}

std::optional<std::uint64_t> traverse_uint(const std::optional<std::string>& raw) {
  if (!raw || raw->empty() || raw->size() > 19 || raw->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(*raw);
}

api::Failure traverse_bad_query(std::string_view key) {
  return api::Failure(api::ApiError{400, "Failed to deserialize query string: invalid digit found in `" +
                                             std::string(key) + "`"});
}

template <class T>
Result<json::Value, api::Failure> traverse_answer(Result<T> got) {
  if (!got) return std::unexpected(kg_api::error_reply_for(std::move(got.error().message)));
  return json::to_value(*got);
}

Result<json::Value, api::Failure> get_callers(api::Context& cx, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
  auto q = api::query_fields(cx.request().query, {"symbol", "id", "direction", "depth", "path", "limit",
                                                  "includeInferred", "includeAmbiguous"});
  if (!q) return std::unexpected(api::Failure(std::move(q.error())));
  traverse::CallersRequest req;
  req.symbol = (*q)[0];
  req.id = (*q)[1];
  req.outgoing = (*q)[2] && *(*q)[2] == "out";
  std::tie(req.depth_limited, req.depth) = traverse_depth((*q)[3]);
  req.path = (*q)[4];
  if ((*q)[5]) {
    auto limit = traverse_uint((*q)[5]);
    if (!limit) return std::unexpected(traverse_bad_query("limit"));
    req.limit = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 500));
  }
  req.include_inferred = traverse_bool((*q)[6], true);
  req.include_ambiguous = traverse_bool((*q)[7], false);
  traverse_host::ServiceHost host(cx.state().root);
  return traverse_answer(traverse::callers(id.value, host, req));
}

Result<json::Value, api::Failure> post_impact(api::Context& cx, const ImpactBody& body, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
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

Result<json::Value, api::Failure> get_skeleton(api::Context& cx, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
  auto q = api::query_fields(cx.request().query, {"path"});
  if (!q) return std::unexpected(api::Failure(std::move(q.error())));
  if (!(*q)[0]) return std::unexpected(kg_api::error_reply_for("kg/skeleton needs a `path` query parameter"));
  traverse_host::ServiceHost host(cx.state().root);
  return traverse_answer(traverse::skeleton(id.value, host, *(*q)[0]));
}

Result<json::Value, api::Failure> get_map(api::Context& cx, const api::Param<"id">& id) {
  if (auto refused = traverse_project(cx, id.value)) return std::unexpected(std::move(*refused));
  auto q = api::query_fields(cx.request().query, {"maxDirs"});
  if (!q) return std::unexpected(api::Failure(std::move(q.error())));
  std::uint64_t max_dirs = 40;
  if ((*q)[0]) {
    auto n = traverse_uint((*q)[0]);
    if (!n) return std::unexpected(traverse_bad_query("maxDirs"));
    max_dirs = *n;
  }
  traverse_host::ServiceHost host(cx.state().root);
  return traverse_answer(traverse::map(id.value, host, max_dirs));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/kg/callers", &get_callers);
  routes.post("/api/projects/:id/kg/impact", &post_impact);
  routes.get("/api/projects/:id/kg/skeleton", &get_skeleton);
  routes.get("/api/projects/:id/kg/map", &get_map);
}

}  // namespace rez::traverse_api

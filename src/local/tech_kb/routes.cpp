#include "local/tech_kb/routes.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "local/tech_kb/tech_kb.hpp"

namespace rez::tech_kb {

// The list route's filters.
struct ListQuery {
  std::optional<std::string> q, tag, layer;
  static constexpr bool kQuery = true;
  static const json::Record<ListQuery>& json_record();
};

namespace {

using Reply = Result<json::Value, api::Failure>;

Reply list_route(api::Context&, const ListQuery& q) {
  Loaded all = load();
  json::Array entries;
  for (const auto& e : filter(std::move(all.entries), q.q, q.tag, q.layer)) entries.push_back(json::to_value(e));
  json::Object o;
  o.push_back("entries", std::move(entries));
  o.push_back("userPath", user_path().string());
  o.push_back("warning", all.warnings.empty() ? json::Value(nullptr) : json::Value(text::join(all.warnings, "; ")));
  return json::Value(std::move(o));
}

Reply upsert_route(api::Context&, const TechKbEntry& e) {
  auto saved = upsert_user_entry(e);
  if (!saved) return std::unexpected(api::error_body(400, saved.error().message));
  return json::to_value(*saved);
}

Reply remove_route(api::Context&, const api::Param<"techId">& id) {
  if (auto ok = remove_user_entry(id.value); !ok) return std::unexpected(api::error_body(400, ok.error().message));
  json::Object o;
  o.push_back("removed", true);
  return json::Value(std::move(o));
}

}  // namespace

const json::Record<ListQuery>& ListQuery::json_record() {
  static const auto r = json::record<ListQuery>("TechKbQuery", json::field("q", &ListQuery::q),
                                                json::field("tag", &ListQuery::tag),
                                                json::field("layer", &ListQuery::layer));
  return r;
}

void router(api::Routes& routes) {
  routes.get("/api/tech-kb", &list_route);
  routes.post("/api/tech-kb", &upsert_route);
  routes.del("/api/tech-kb/:techId", &remove_route);
}

}  // namespace rez::tech_kb

REZ_QUERY_RECORD(rez::tech_kb::ListQuery);

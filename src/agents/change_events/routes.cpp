/*
 * Serves the change rules over HTTP under /api/db/triggers. A handler takes the state root from
 * its context, calls the matching change-rule function and turns the outcome into an answer or a
 * failure. A single rule or delivery is sent as it is, while lists and the plain acknowledgement
 * are wrapped in a small record with one named member. Failure texts from those calls go through
 * error_response, which picks the HTTP status from their wording.
 */
#include "agents/change_events/routes.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "agents/change_events/change_events.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"

namespace rez::change_events {

namespace {

// The record description is a function-local static, built on first use and then handed out by
// reference; the answer types below do the same.
struct RulesAnswer {
  json::Array rules;
  static const json::Record<RulesAnswer>& json_record() {
    static const auto r = json::record<RulesAnswer>("RulesAnswer", json::field("rules", &RulesAnswer::rules));
    return r;
  }
};
struct DeliveriesAnswer {
  std::vector<ChangeDelivery> deliveries;
  static const json::Record<DeliveriesAnswer>& json_record() {
    static const auto r = json::record<DeliveriesAnswer>(
        "DeliveriesAnswer", json::field("deliveries", &DeliveriesAnswer::deliveries));
    return r;
  }
};
struct TablesAnswer {
  std::vector<WatchableTable> tables;
  static const json::Record<TablesAnswer>& json_record() {
    static const auto r = json::record<TablesAnswer>("TablesAnswer", json::field("tables", &TablesAnswer::tables));
    return r;
  }
};
struct OkAnswer {
  bool ok = true;
  static const json::Record<OkAnswer>& json_record() {
    static const auto r = json::record<OkAnswer>("OkAnswer", json::field("ok", &OkAnswer::ok));
    return r;
  }
};

// The status of a change-rule failure text: 404 for what does not exist,
// 503 without a database, else 400.
api::Failure error_response(std::string text) {
  // The status hangs on the wording, so rewording a failure text elsewhere can change what a
  // client gets: "no such rule" answers 404, a text with none of these phrases 400.
  static constexpr api::StatusRule kRules[] = {
      {"no such", 404}, {"does not exist", 404}, {"not found", 404}, {"no database connected", 503}};
  // Must come before the return, which moves the text into the body.
  const auto status = api::status_by(text, kRules, 400);
  return api::error_body(status, std::move(text));
}

// For calls whose value is itself the answer; handlers that wrap the value in a record check for
// the error themselves.
template <class T>
Result<T, api::Failure> answer_or_error(Result<T, std::string> r) {
  if (!r) return std::unexpected(error_response(std::move(r.error())));
  return std::move(*r);
}

using Id = api::Param<"id">;

Result<RulesAnswer, api::Failure> list_route(api::Context& cx) {
  auto r = list_rules(cx.state().root);
  if (!r) return std::unexpected(error_response(std::move(r.error())));
  return RulesAnswer{std::move(*r)};
}

Result<ChangeRule, api::Failure> create_route(api::Context& cx, const RuleInput& body) {
  return answer_or_error(create_rule(cx.state().root, body));
}

Result<ChangeRule, api::Failure> update_route(api::Context& cx, const Id& id, const RuleInput& body) {
  return answer_or_error(update_rule(cx.state().root, id.value, body));
}

Result<OkAnswer, api::Failure> delete_route(api::Context& cx, const Id& id) {
  auto r = delete_rule(cx.state().root, id.value);
  if (!r) return std::unexpected(error_response(std::move(r.error())));
  return OkAnswer{};
}

Result<ChangeDelivery, api::Failure> test_route(api::Context& cx, const Id& id) {
  return answer_or_error(test_rule(cx.state().root, id.value));
}

Result<DeliveriesAnswer, api::Failure> deliveries_route(api::Context& cx) {
  // The values are read back by position: [0] is ruleId, [1] is limit.
  auto q = api::query_fields(cx.request().query, {"ruleId", "limit"});
  if (!q) return std::unexpected(api::Failure(q.error()));
  std::int64_t limit = 50;
  if (const auto& text = (*q)[1]) {
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, limit);
    // The whole text must be one number that fits: "10x" stops before the end and a value beyond
    // 64 bits sets ec, so both answer 400.
    if (ec != std::errc() || p != end || text->empty())
      return std::unexpected(api::Failure(api::ApiError{
          400, "Failed to deserialize query string: limit: invalid digit found in string"}));
  }
  // Out-of-range numbers are pulled in, not refused: 500 becomes 200, and 0 or -5 becomes 1.
  // Without a limit it is 50.
  auto r = list_deliveries(cx.state().root, (*q)[0], std::clamp<std::int64_t>(limit, 1, 200));
  if (!r) return std::unexpected(error_response(std::move(r.error())));
  return DeliveriesAnswer{std::move(*r)};
}

TablesAnswer tables_route(api::Context& cx) { return TablesAnswer{list_tables(cx.state().root)}; }

}  // namespace

void router(api::Routes& routes) {
  // No GET route here ends in :id, so "deliveries" and "tables" are not read as the id of a rule.
  routes.get("/api/db/triggers", &list_route);
  routes.post("/api/db/triggers", &create_route);
  routes.get("/api/db/triggers/deliveries", &deliveries_route);
  routes.get("/api/db/triggers/tables", &tables_route);
  routes.put("/api/db/triggers/:id", &update_route);
  routes.del("/api/db/triggers/:id", &delete_route);
  routes.post("/api/db/triggers/:id/test", &test_route);
}

}  // namespace rez::change_events

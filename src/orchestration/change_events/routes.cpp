/*
 * Maps HTTP requests onto the change-rule operations and their results onto JSON answers. Each
 * handler takes the root from the context's state and, except for the table list, runs its
 * operation through answer_or_error, which wraps the value in the answer record or turns the
 * failure into a status and error body. The status is derived from the wording of the failure, so
 * the operations' texts are part of this contract. router ties the handlers to their paths.
 */
#include "orchestration/change_events/routes.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "orchestration/change_events/change_events.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"

namespace rez::change_events {

const json::Record<DeliveriesQuery>& DeliveriesQuery::json_record() {
  static const auto r = json::record<DeliveriesQuery>("DeliveriesQuery", json::field("ruleId", &DeliveriesQuery::rule_id),
                                                      json::field("limit", &DeliveriesQuery::limit));
  return r;
}

namespace {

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
  // True by default, so that a value-initialized OkAnswer is already the success answer.
  bool ok = true;
  static const json::Record<OkAnswer>& json_record() {
    static const auto r = json::record<OkAnswer>("OkAnswer", json::field("ok", &OkAnswer::ok));
    return r;
  }
};

// The status of a change-rule failure text: 404 for what does not exist,
// 503 without a database, else 400.
api::Failure error_response(std::string text) {
  // These phrases are matched against the operations' own messages: rewording a "not found" there
  // would turn its 404 into a 400.
  static constexpr api::StatusRule kRules[] = {
      {"no such", 404}, {"does not exist", 404}, {"not found", 404}, {"no database connected", 503}};
  const auto status = api::status_by(text, kRules, 400);
  return api::error_body(status, std::move(text));
}

// The operation's answer, its failure text through error_response, and a
// failure of the operation itself (an exception) the same way with its text.
template <class T, class F>
Result<T, api::Failure> answer_or_error(F op) {
  try {
    auto r = op();
    if (!r) return std::unexpected(error_response(std::move(r.error().message)));
    // An operation without a value answers with a default T. Otherwise the value is moved into T,
    // which wraps a list in its answer record and passes a ChangeRule on as it is.
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) return T{};
    else return T(std::move(*r));
  } catch (const std::exception& e) {
    return std::unexpected(error_response(e.what()));
  } catch (...) {
    // What was thrown is not a std::exception and offers no text, so a fixed one is used; it
    // contains none of the phrases in kRules and gives 400.
    return std::unexpected(error_response("the change-rule operation failed"));
  }
}

using Id = api::Param<"id">;

Result<RulesAnswer, api::Failure> list_route(api::Context& cx) {
  return answer_or_error<RulesAnswer>([&] { return list_rules(cx.state().root); });
}

Result<ChangeRule, api::Failure> create_route(api::Context& cx, const RuleInput& body) {
  return answer_or_error<ChangeRule>([&] { return create_rule(cx.state().root, body); });
}

Result<ChangeRule, api::Failure> update_route(api::Context& cx, const Id& id, const RuleInput& body) {
  return answer_or_error<ChangeRule>([&] { return update_rule(cx.state().root, id.value, body); });
}

Result<OkAnswer, api::Failure> delete_route(api::Context& cx, const Id& id) {
  return answer_or_error<OkAnswer>([&] { return delete_rule(cx.state().root, id.value); });
}

Result<ChangeDelivery, api::Failure> test_route(api::Context& cx, const Id& id) {
  return answer_or_error<ChangeDelivery>([&] { return test_rule(cx.state().root, id.value); });
}

Result<DeliveriesAnswer, api::Failure> deliveries_route(api::Context& cx, const DeliveriesQuery& q) {
  // Out-of-range limits are bounded, not refused: none gives 50, 0 or -5 gives 1, and 1000 gives
  // 200.
  const std::int64_t limit = std::clamp<std::int64_t>(q.limit.value_or(50), 1, 200);
  return answer_or_error<DeliveriesAnswer>([&] { return list_deliveries(cx.state().root, q.rule_id, limit); });
}

// list_tables hands back its tables without a failure to translate, so this route returns the
// answer itself and no Result.
TablesAnswer tables_route(api::Context& cx) { return TablesAnswer{list_tables(cx.state().root)}; }

}  // namespace

// No GET route takes :id, so "deliveries" and "tables" cannot be read as a rule id.
void router(api::Routes& routes) {
  routes.get("/api/db/triggers", &list_route);
  routes.post("/api/db/triggers", &create_route);
  routes.get("/api/db/triggers/deliveries", &deliveries_route);
  routes.get("/api/db/triggers/tables", &tables_route);
  routes.put("/api/db/triggers/:id", &update_route);
  routes.del("/api/db/triggers/:id", &delete_route);
  routes.post("/api/db/triggers/:id/test", &test_route);
}

}  // namespace rez::change_events

REZ_QUERY_RECORD(rez::change_events::DeliveriesQuery);

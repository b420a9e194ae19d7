/*
 * Answers HTTP requests under /api/spend by calling the ledger, the caps, the report and the price
 * table, and shapes their results as JSON. The router binds a path to a handler, and the handler's
 * parameter type says what is decoded from the query or body first. A failure text from those
 * layers is passed on as a 400, a cap change by anyone but the person is a 403, and the gateway
 * sync adds 412 and 500. That sync is reached through callbacks kept in one shared object, which
 * set_gateway_sync must fill before the route can do its work.
 */
#include "ai/spend/routes.hpp"

#include "ai/spend/caps.hpp"
#include "ai/spend/gateway_sync.hpp"
#include "ai/spend/ledger.hpp"
#include "ai/spend/prices.hpp"
#include "ai/spend/report.hpp"
#include "base/env/env.hpp"
#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "service/logs/logs.hpp"

namespace rez::spend {

// The record is built on the first call and shared by later ones. Its names are the query's
// spelling, so agent_cli is read from agentCli.
const json::Record<SpendReportQuery>& SpendReportQuery::json_record() {
  static const auto r = json::record<SpendReportQuery>(
      "SpendReportQuery", json::field("days", &SpendReportQuery::days),
      json::field("purpose", &SpendReportQuery::purpose), json::field("mechanism", &SpendReportQuery::mechanism),
      json::field("session", &SpendReportQuery::session), json::field("agentCli", &SpendReportQuery::agent_cli),
      json::field("model", &SpendReportQuery::model), json::field("group", &SpendReportQuery::group));
  return r;
}

const json::Record<SpendAdmitQuery>& SpendAdmitQuery::json_record() {
  static const auto r =
      json::record<SpendAdmitQuery>("SpendAdmitQuery", json::field("orchestration", &SpendAdmitQuery::orchestration),
                                    json::field("node", &SpendAdmitQuery::node));
  return r;
}

namespace {

// A usage row's token counts: a flattened part of its body.
struct TokenFields {
  // A count left out is zero. One that is present must still be a whole number from zero up: null
  // or -1 fails the decoding instead of counting as zero.
  std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  static const json::Record<TokenFields>& json_record() {
    using T = TokenFields;
    static const auto r = json::record<T>("TokenFields", json::field("inputTokens", &T::input_tokens).defaulted(),
                                          json::field("outputTokens", &T::output_tokens).defaulted(),
                                          json::field("cacheReadTokens", &T::cache_read_tokens).defaulted(),
                                          json::field("cacheWriteTokens", &T::cache_write_tokens).defaulted());
    return r;
  }
};

// The body of a usage post. Its record is called UsageIn, and that name reaches the caller in
// messages such as "expected struct UsageIn". A missing key or source decodes as an empty string,
// which leaves the judgement on it to record_usage.
struct UsageWire {
  std::string key, source;
  std::optional<std::string> provider, agent_cli, model, session, parent_session, project, orchestration, node,
      gateway, purpose, mechanism;
  // Left empty when the caller sends no cost; record_usage then gets no figure and has to find
  // one, as with the row that comes back with pricedBy "table".
  std::optional<double> cost_usd;
  TokenFields tokens;
  static const json::Record<UsageWire>& json_record() {
    static const auto r = json::record<UsageWire>(
        "UsageIn", json::field("key", &UsageWire::key).defaulted(), json::field("source", &UsageWire::source).defaulted(),
        json::field("provider", &UsageWire::provider), json::field("agentCli", &UsageWire::agent_cli),
        json::field("model", &UsageWire::model), json::field("session", &UsageWire::session),
        json::field("parentSession", &UsageWire::parent_session), json::field("project", &UsageWire::project),
        json::field("orchestration", &UsageWire::orchestration), json::field("node", &UsageWire::node),
        json::field("gateway", &UsageWire::gateway), json::field("purpose", &UsageWire::purpose),
        json::field("mechanism", &UsageWire::mechanism), json::field("costUsd", &UsageWire::cost_usd),
        json::flatten(&UsageWire::tokens));
    return r;
  }
};

struct UsageAnswer {
  double cost_usd = 0;
  std::string priced_by;
  bool recorded = false;
  static const json::Record<UsageAnswer>& json_record() {
    static const auto r = json::record<UsageAnswer>("UsageOutcome", json::field("costUsd", &UsageAnswer::cost_usd),
                                                    json::field("pricedBy", &UsageAnswer::priced_by),
                                                    json::field("recorded", &UsageAnswer::recorded));
    return r;
  }
};

// scope and usd must be sent. target may be left out and is then empty, so a bad scope without a
// target still gets the sentence raise_cap has for it.
struct RaiseBody {
  std::string scope, target;
  double usd = 0;
  static const json::Record<RaiseBody>& json_record() {
    static const auto r = json::record<RaiseBody>("RaiseBody", json::field("scope", &RaiseBody::scope),
                                                  json::field("target", &RaiseBody::target).defaulted(),
                                                  json::field("usd", &RaiseBody::usd));
    return r;
  }
};

struct OkAnswer {
  bool ok = true;
  static const json::Record<OkAnswer>& json_record() {
    static const auto r = json::record<OkAnswer>("Ok", json::field("ok", &OkAnswer::ok));
    return r;
  }
};

struct CapsAnswer {
  Caps caps;
  static const json::Record<CapsAnswer>& json_record() {
    static const auto r = json::record<CapsAnswer>("CapsAnswer", json::field("caps", &CapsAnswer::caps));
    return r;
  }
};

// The caps in force beside the built-in ones, so a reader can see what has been changed.
struct CapsReport {
  Caps caps, defaults;
  static const json::Record<CapsReport>& json_record() {
    static const auto r = json::record<CapsReport>("CapsReport", json::field("caps", &CapsReport::caps),
                                                   json::field("defaults", &CapsReport::defaults));
    return r;
  }
};

// The person's window: the machine token with the client "ui". A terminal's
// credential or a grant is a tool whatever client it names.
std::optional<api::Failure> spend_person_only(std::string_view what) {
  // An empty result means the caller may go on; a value is the refusal the handler must return at
  // once.
  if (actor::caller_is_window()) return std::nullopt;
  return api::error_body(403, std::string(what) +
                                " is the person's, in the window (Settings > Spend); an agent cannot raise or change a cap");
}

Result<json::Value, api::Failure> get_report(api::Context&, const SpendReportQuery& q) {
  // Filled by position, so the order must follow the fields of SpendFilters. The five share a
  // type, and a swap would compile and filter on the wrong column.
  SpendFilters f{q.purpose, q.mechanism, q.session, q.agent_cli, q.model};
  // Seven days when none are given. Bounds on days and the check of the group name are left to
  // summary, whose message becomes the 400.
  auto report = summary(q.days.value_or(7), f, q.group);
  if (!report) return std::unexpected(api::error_body(400, report.error().message));
  return std::move(*report);
}

Result<UsageAnswer, api::Failure> post_usage(api::Context&, const UsageWire& w) {
  // Also filled by position: neighbours of the same type, such as session and parent_session, can
  // be swapped without a compile error. The flattened token counts go last, in the order input,
  // output, cache read, cache write.
  UsageBody b{w.key,  w.source,  w.provider, w.agent_cli, w.model,    w.session,   w.parent_session, w.project,
              w.orchestration, w.node, w.gateway, w.purpose,  w.mechanism, w.cost_usd, w.tokens.input_tokens,
              w.tokens.output_tokens, w.tokens.cache_read_tokens, w.tokens.cache_write_tokens};
  auto out = record_usage(b);
  if (!out) return std::unexpected(api::error_body(400, out.error().message));
  // A key posted again is a success too: the answer carries a cost with recorded false, so a
  // caller can retry after a lost reply.
  return UsageAnswer{out->cost_usd, out->priced_by, out->recorded};
}

// The one holder of the sync callbacks, made on first use. Handlers read it without a lock, so it
// has to be filled before requests are served.
GatewaySync& gateway_sync() {
  static GatewaySync s;
  return s;
}

Result<json::Value, api::Failure> sync_gateway_now(api::Context&) {
  const GatewaySync& sync = gateway_sync();
  bool connected = false;
  // The installed callback decides when there is one. Without it only the environment is looked
  // at, and a blank account id counts as not connected.
  if (sync.connected) {
    connected = sync.connected();
  } else {
    auto account = env::raw("CLOUDFLARE_ACCOUNT_ID");
    connected = account && !text::trim(*account).empty();
  }
  if (!connected)
    return std::unexpected(api::error_body(
        412, "no Cloudflare gateway is connected (cloudflare/CLOUDFLARE_ACCOUNT_ID): there is no gateway cost to read"));
  // Reached when an account is set but no sync was installed. The 412 comes first, so an
  // unconnected program is told about the connection.
  if (!sync.sync_now) return std::unexpected(api::error_body(500, "the gateway's cost cannot be read in this program"));
  auto r = sync.sync_now();
  if (!r) return std::unexpected(api::error_body(500, r.error().message));
  return std::move(*r);
}

Result<json::Value, api::Failure> get_admission(api::Context&, const SpendAdmitQuery& q) {
  auto checked = check_caps(q.orchestration, q.node, today());
  if (!checked) return std::unexpected(api::error_body(400, checked.error().message));
  json::Object o;
  // The result has two layers: a failed check was a 400 above, while an empty value here means no
  // cap stands in the way. A reached cap is still a 200 with ok false, so callers must read the
  // body and not the status.
  if (!*checked) {
    o.push_back("ok", true);
    return json::Value(std::move(o));
  }
  const CapRefusal& r = **checked;
  o.push_back("ok", false);
  o.push_back("reason", r.message);
  o.push_back("scope", r.scope);
  o.push_back("target", r.target);
  o.push_back("limitUsd", r.limit_usd);
  o.push_back("spentUsd", r.spent_usd);
  return json::Value(std::move(o));
}

CapsReport get_caps(api::Context&) { return CapsReport{load_caps(), Caps{}}; }

// Takes the raw body as a JSON value because a change may name only some of the caps, and the keys
// that were sent have to be known for the merge.
Result<CapsAnswer, api::Failure> put_caps(api::Context& cx) {
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  if (auto no = spend_person_only("changing a spend cap")) return std::unexpected(std::move(*no));
  // The sent keys are laid over the caps in force. With 20, 10 and 3 stored, {"dailyUsd":50} gives
  // 50, 10 and 3; without this start the two caps not named would be lost.
  json::Value merged = json::to_value(load_caps());
  if (!body->is_object()) return std::unexpected(api::error_body(400, "the caps are a JSON object"));
  for (const auto& [key, value] : body->as_object()) {
    if (key != "dailyUsd" && key != "perOrchestrationUsd" && key != "perNodeUsd")
      return std::unexpected(
          api::error_body(400, "'" + key + "' is not a cap (dailyUsd, perOrchestrationUsd, perNodeUsd)"));
    merged.as_object().set(key, value);
  }
  // Decoding the merged object checks the types, so "5" as text stops here. The range is checked
  // by save_caps, and nothing is written before both have passed.
  auto caps = json::from_value<Caps>(merged);
  if (!caps) return std::unexpected(api::error_body(400, "the caps cannot take that: " + caps.error().message));
  // A returned value is the failure text; empty means the caps were saved.
  if (auto failed = save_caps(*caps)) return std::unexpected(api::error_body(400, *failed));
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "spend",
                    "caps set: " + json::write(json::to_value(*caps)));
  return CapsAnswer{*caps};
}

Result<OkAnswer, api::Failure> post_raise(api::Context&, const RaiseBody& b) {
  // Asked before raise_cap, so a refused caller changes nothing.
  if (auto no = spend_person_only("raising a spend cap")) return std::unexpected(std::move(*no));
  if (auto failed = raise_cap(b.scope, b.target, b.usd, "owner")) return std::unexpected(api::error_body(400, *failed));
  return OkAnswer{};
}

// The date and sources come from the built-in document, the models from load_prices, the table
// that calls are priced with. A document that does not parse leaves the first two null and the
// models are still listed.
json::Value get_prices(api::Context&) {
  json::Object o;
  auto doc = json::parse(builtin_price_document());
  // top, as_of and sources point into doc, which therefore has to live until they have been copied
  // into the answer.
  const json::Object* top = doc ? doc->get_object() : nullptr;
  const json::Value* as_of = top ? top->find("asOf") : nullptr;
  const json::Value* sources = top ? top->find("sources") : nullptr;
  o.push_back("asOf", as_of ? *as_of : json::Value(nullptr));
  o.push_back("sources", sources ? *sources : json::Value(nullptr));
  json::Object models;
  for (const auto& [id, p] : load_prices()) models.push_back(id, json::to_value(p));
  o.push_back("models", json::Value(std::move(models)));
  o.push_back("overrides", prices_override_path());
  return json::Value(std::move(o));
}

}  // namespace

void set_gateway_sync(GatewaySync sync) { gateway_sync() = std::move(sync); }

void router(api::Routes& routes) {
  routes.get("/api/spend", &get_report);
  routes.post("/api/spend/usage", &post_usage);
  routes.post("/api/spend/gateway/sync", &sync_gateway_now);
  routes.get("/api/spend/admit", &get_admission);
  routes.get("/api/spend/caps", &get_caps);
  routes.put("/api/spend/caps", &put_caps);
  routes.post("/api/spend/raise", &post_raise);
  routes.get("/api/spend/prices", &get_prices);
}

}  // namespace rez::spend

REZ_QUERY_RECORD(rez::spend::SpendReportQuery);
REZ_QUERY_RECORD(rez::spend::SpendAdmitQuery);
REZ_JSON_RECORD(rez::spend::UsageWire);

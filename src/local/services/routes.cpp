#include "local/services/routes.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "local/services/lifecycle.hpp"
#include "service/pool_watch/hold.hpp"
#include "storedb/test_account_gen/gen.hpp"

namespace rez::services {

const json::Record<ServiceLogsQuery>& ServiceLogsQuery::json_record() {
  static const auto r = json::record<ServiceLogsQuery>(
      "ServiceLogsQuery", json::field("lines", &ServiceLogsQuery::lines).defaults_to(std::uint64_t{200}));
  return r;
}

namespace {

struct ServiceList {
  std::vector<CatalogueRow> services;
  static const json::Record<ServiceList>& json_record() {
    static const auto r = json::record<ServiceList>("ServiceList", json::field("services", &ServiceList::services));
    return r;
  }
};

struct LogText {
  std::string text;
  static const json::Record<LogText>& json_record() {
    static const auto r = json::record<LogText>("LogText", json::field("text", &LogText::text));
    return r;
  }
};

using Id = api::Param<"id">;
using StatusReply = Result<ServiceStatus, api::Failure>;

// The services layer's sentence as {"error"}: 404 when it names something
// missing, else 400.
StatusReply answered(Result<ServiceStatus> r) {
  if (!r) return std::unexpected(api::error_body(std::move(r.error().message)));
  return std::move(*r);
}

ServiceList list_route(api::Context&) { return ServiceList{catalogue_rows()}; }
StatusReply status_route(api::Context&, const Id& id) { return answered(service_status(id.value)); }
StatusReply install_route(api::Context&, const Id& id) { return answered(install(id.value)); }
// The memory engine started by the person leaves the hold list (the name the
// service supervisor knows it by is "memory") and records the opt-in.
// A started service's test accounts are made on a thread of their own.
StatusReply start_route(api::Context& cx, const Id& id) {
  auto st = start(id.value);
  if (st) test_accounts_gen::generate_after_service_on(id.value);
  if (st && id.value == "n8n") connect_n8n_after_start(cx.state().root);
  if (st && id.value == "dodezidov") {
    pool_watch::release("memory");
    record_memory_opt_in(cx.state().root);
  }
  return answered(std::move(st));
}
// Stopped by the person, it goes on the hold list: nothing starts it again
// on its own.
StatusReply stop_route(api::Context&, const Id& id) {
  auto st = stop(id.value);
  if (st && id.value == "dodezidov") pool_watch::hold("memory");
  return answered(std::move(st));
}

Result<LogText, api::Failure> logs_route(api::Context&, const ServiceLogsQuery& q, const Id& id) {
  auto text = logs(id.value, static_cast<std::size_t>(std::min<std::uint64_t>(q.lines, 2000)));
  if (!text) return std::unexpected(api::error_body(std::move(text.error().message)));
  return LogText{std::move(*text)};
}

// Open may wait a minute for the service to answer.
Result<OpenResult, api::Failure> open_route(api::Context& cx, const Id& id) {
  auto got = open(id.value);
  if (got && got->started) test_accounts_gen::generate_after_service_on(id.value);
  if (got && got->started && id.value == "n8n") connect_n8n_after_start(cx.state().root);
  if (got && got->started && id.value == "dodezidov") record_memory_opt_in(cx.state().root);
  if (!got)
    return std::unexpected(api::error_body(got.error().bad_request ? std::uint16_t{400} : std::uint16_t{503},
                                           std::move(got.error().message)));
  return std::move(*got);
}

// No body at all is a plain probe; any other body must read as the record.
Result<ProbeResult, api::Failure> probe_route(api::Context& cx, const Id& id) {
  std::optional<std::string> key;
  const std::string& body = cx.request().body;
  if (!body.empty()) {
    auto read = json::read<ServiceProbeBody>(body);
    if (!read) return std::unexpected(api::error_body(400, "bad probe body: " + read.error().message));
    key = std::move(read->admin_key);
  }
  return probe(id.value, key);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/services", &list_route);
  routes.get("/api/services/:id/status", &status_route);
  routes.post("/api/services/:id/install", &install_route);
  routes.post("/api/services/:id/start", &start_route);
  routes.post("/api/services/:id/stop", &stop_route);
  routes.get("/api/services/:id/logs", &logs_route);
  routes.post("/api/services/:id/open", &open_route);
  routes.post("/api/services/:id/probe", &probe_route);
}

}  // namespace rez::services

REZ_QUERY_RECORD(rez::services::ServiceLogsQuery);

/*
 * Answers the machine check's report and applies its fixes, each through a small handler whose
 * query or body arrives already read into a record. Both handlers lean on the check code: one asks
 * it for the report, the other runs a fix and then drops the report held there, so a GET after a
 * POST shows the machine as the fix left it.
 */
#include "local/system_check_api/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "local/system_check_api/check.hpp"

namespace rez::system_check_api {

const json::Record<SystemCheckQuery>& SystemCheckQuery::json_record() {
  static const auto r =
      json::record<SystemCheckQuery>("SystemCheckQuery", json::field("refresh", &SystemCheckQuery::refresh));
  return r;
}

const json::Record<FixBody>& FixBody::json_record() {
  static const auto r = json::record<FixBody>("FixBody", json::field("id", &FixBody::id));
  return r;
}

namespace {

json::Value get_check(api::Context&, const SystemCheckQuery& q) { return check(q.refresh); }

Result<json::Value, api::Failure> post_fix(api::Context&, const FixBody& body) {
  auto done = fix_job(body.id);
  // Whatever came of it, the next report is a fresh one.
  forget_report();
  // A fix that fails, such as the id "nope" in the kivd test, is a 400 that carries `ok` false and
  // the sentence in `error`.
  if (!done) {
    json::Object refused;
    refused.push_back("ok", false);
    refused.push_back("error", done.error().message);
    return std::unexpected(api::Failure(api::Refusal{400, std::move(refused)}));
  }
  json::Object ok;
  ok.push_back("ok", true);
  ok.push_back("message", std::move(*done));
  return json::Value(std::move(ok));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/system/check", &get_check);
  routes.post("/api/system/check/fix", &post_fix);
}

}  // namespace rez::system_check_api

REZ_QUERY_RECORD(rez::system_check_api::SystemCheckQuery);
REZ_JSON_RECORD(rez::system_check_api::FixBody);

/*
 * Serves the gateway's status, its live tokens, revocation by subject and its settings over HTTP.
 * Each handler returns either a JSON value or a failure with a status code, and router ties the
 * handlers to their paths. They hold no state: tokens come from the token store and settings go
 * through save_settings.
 */
#include "ai/ai_gateway/routes.hpp"

#include "ai/ai_gateway/ai_gateway.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "service/logs/logs.hpp"

namespace rez::ai_gateway {

namespace {

struct RevokeBody {
  std::string subject;
  static const json::Record<RevokeBody>& json_record() {
    static const auto r = json::record<RevokeBody>("RevokeBody", json::field("subject", &RevokeBody::subject));
    return r;
  }
};

Result<json::Value, api::Failure> get_gateway(api::Context&) { return status_json(); }

Result<json::Value, api::Failure> get_tokens(api::Context&) {
  json::Array rows;
  for (const auto& r : tokens::list()) rows.push_back(json::to_value(r));
  return json::Value(json::Object{{"tokens", json::Value(std::move(rows))}});
}

Result<json::Value, api::Failure> post_revoke(api::Context&, const RevokeBody& body) {
  const std::string subject(text::trim(body.subject));
  // The length is checked after trimming and counts bytes, not characters on screen. A blank
  // subject gets the 400 here, before any token is touched.
  if (subject.empty() || subject.size() > 200)
    return std::unexpected(api::error_body(400, "subject is 1 to 200 characters"));
  // The count is passed on as it is, so 0 revoked is an ordinary answer and not an error.
  const std::uint64_t n = revoke_tokens_of(subject);
  json::Object o;
  o.push_back("subject", subject);
  o.push_back("revoked", json::Value(static_cast<unsigned long long>(n)));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> put_settings(api::Context&, const Settings& body) {
  // The person's, in the window: the machine token saying "ui". The
  // terminal credential and grants are tools whatever they say.
  if (actor::current_name() != "ui" || !actor::caller_is_person())
    return std::unexpected(api::error_body(
        403, "the gateway's settings are the person's, in the window (Settings > API keys); an agent cannot change them"));
  // A returned message means the settings were refused, and it becomes the text of the 400. The
  // log entry comes after this check, so refused settings are not logged as a change.
  if (auto refused = save_settings(body)) return std::unexpected(api::error_body(400, *refused));
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "gateway",
                    std::string("settings: agent CLIs through the gateway ") + (body.terminals ? "on" : "off"));
  return status_json();
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/gateway", &get_gateway);
  routes.get("/api/gateway/tokens", &get_tokens);
  routes.post("/api/gateway/tokens/revoke", &post_revoke);
  routes.put("/api/gateway/settings", &put_settings);
}

}  // namespace rez::ai_gateway

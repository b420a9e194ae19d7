/*
 * Builds one JSON answer about the Cloudflare account by trying a call against each kind of
 * resource and turning success or failure into a flag. Without credentials it returns a fixed
 * answer and makes no request. Otherwise a single mutex-guarded slot is checked first, and the
 * probes run only when the slot's key differs or its age has reached 60 seconds.
 */
#include "providers/cloudflare_api/status.hpp"

#include <mutex>

#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/rows.hpp"

namespace rez::cloudflare_api {

using cloudflare::member_or_null;

namespace {

// One slot rather than a map: an answer for another key replaces the last one, so callers
// alternating between two database names probe on each call.
struct StatusSlot {
  std::string key;
  std::chrono::steady_clock::time_point filled;
  json::Value answer;
};
std::mutex g_status_mu;
std::optional<StatusSlot> g_status;

json::Value not_configured_status() {
  return json::Value(json::Object{
      {"configured", false},
      {"source", nullptr},
      {"scopes", json::Value(json::Object{{"r2", false}, {"workers", false}, {"d1", false}, {"zones", false}})},
      {"zones", json::Value(json::Array{})},
      {"hint",
       "Add CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID in Settings → Secrets (vault, service \"cloudflare\"), or "
       "set them as environment variables."}});
}

}  // namespace

json::Value cloud_status(const std::optional<std::string>& identity_database) {
  auto cred = cloudflare::credentials();
  if (!cred) return not_configured_status();
  const std::string wanted = identity_database.value_or("identity");
  // The identity database's name is part of the key: a changed setting
  // shows at once.
  const std::string key = cloudflare::cache_key(*cred) + "\n" + cred->source + "\n" + wanted;
  {
    std::lock_guard lk(g_status_mu);
    if (g_status && g_status->key == key && cloudflare::cache_now() - g_status->filled < std::chrono::seconds(60))
      return g_status->answer;
  }
  // These defaults are also the answer when no client can be made: configured stays true, with
  // every scope false.
  bool r2 = false, workers = false, d1 = false, zones_ok = false;
  json::Array zones;
  json::Value subdomain(nullptr), identity(nullptr);
  if (auto client = cloudflare::Client::make(*cred)) {
    // Only success counts here. A failed call leaves its flag false, and that result is kept for
    // the 60 seconds too.
    r2 = cloudflare::r2_buckets(*client).has_value();
    workers = cloudflare::worker_scripts(*client).has_value();
    auto databases = cloudflare::list_d1_databases(*client);
    d1 = databases.has_value();
    if (auto z = cloudflare::account_zones(*client)) {
      zones_ok = true;
      zones = cloudflare::rows_of(*z, &cloudflare::zone_row);
    }
    if (auto s = cloudflare::account_subdomain(*client); s && *s) subdomain = json::Value(**s);
    // The first database with the wanted name wins; without a match identityDatabase stays null.
    if (databases && databases->is_array())
      for (const auto& db : databases->as_array())
        if (const json::Value* n = db.is_object() ? db.find("name") : nullptr; n && n->is_string() && n->as_string() == wanted) {
          identity = json::Value(json::Object{{"id", db.find("uuid") ? member_or_null(db, "uuid") : member_or_null(db, "id")}, {"name", *n}});
          break;
        }
  }
  json::Value answer(json::Object{
      {"configured", true},
      {"source", cred->source},
      {"accountId", cred->account_id},
      {"scopes", json::Value(json::Object{{"r2", r2}, {"workers", workers}, {"d1", d1}, {"zones", zones_ok}})},
      {"workersSubdomain", subdomain},
      {"zones", json::Value(std::move(zones))},
      {"identityDatabase", identity}});
  // The lock was released during the probes so that slow requests do not block readers. Two
  // callers may therefore both probe, and the last to finish fills the slot.
  std::lock_guard lk(g_status_mu);
  g_status = StatusSlot{key, cloudflare::cache_now(), answer};
  return answer;
}

}  // namespace rez::cloudflare_api

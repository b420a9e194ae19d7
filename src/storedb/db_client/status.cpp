// What the database settings page shows.
#include "base/json/record.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::db {

const json::Record<DatabaseStatus>& DatabaseStatus::json_record() {
  static const auto r = json::record<DatabaseStatus>(
      "DbStatus", json::field("backend", &DatabaseStatus::backend),
      json::field("url", &DatabaseStatus::url).skip_if_empty(), json::field("fromEnv", &DatabaseStatus::from_env),
      json::field("probe", &DatabaseStatus::probe).skip_if_empty(),
      json::field("error", &DatabaseStatus::error).skip_if_empty(),
      json::field("canProvision", &DatabaseStatus::can_provision),
      json::field("provisionHint", &DatabaseStatus::provision_hint).skip_if_empty(),
      json::field("pgvector", &DatabaseStatus::pgvector), json::field("image", &DatabaseStatus::image).skip_if_empty(),
      json::field("targets", &DatabaseStatus::targets));
  return r;
}

json::Value DatabaseStatus::to_json() const { return json::to_value(*this); }

// A failed table count becomes text in error and the status is still returned, so the page can
// show what went wrong. can_provision, provision_hint, image and targets are not set here.
DatabaseStatus database_status() {
  DatabaseStatus s;
  auto url = current_url();
  // The server is asked only when a pool exists; without one, probe and error both stay unset.
  if (pool_present()) {
    auto probe = count_tables();
    if (probe) s.probe = std::move(*probe);
    else s.error = probe.error().message;
  }
  // The backend follows the pool, not the URL: a configured URL with no pool still reports
  // "files".
  s.backend = pool_present() ? "postgres" : "files";
  if (url) s.url = display_url(*url);
  // This tells only that the variable is set, not that current_url took its value from it.
  s.from_env = secrets_json::env_value("DATABASE_URL").has_value();
  s.pgvector = pgvector_available();
  return s;
}

}  // namespace rez::db

REZ_JSON_RECORD(rez::db::DatabaseStatus);

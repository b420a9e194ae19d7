// What the database settings page shows.
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::db {

json::Value DatabaseStatus::to_json() const {
  json::Object o;
  o.push_back("backend", backend);
  if (url) o.push_back("url", *url);
  o.push_back("fromEnv", from_env);
  if (probe) o.push_back("probe", probe->to_json());
  if (error) o.push_back("error", *error);
  o.push_back("canProvision", can_provision);
  if (provision_hint) o.push_back("provisionHint", *provision_hint);
  o.push_back("pgvector", pgvector);
  if (image) o.push_back("image", *image);
  o.push_back("targets", targets);
  return o;
}

DatabaseStatus database_status() {
  DatabaseStatus s;
  auto url = current_url();
  if (pool_present()) {
    auto probe = count_tables();
    if (probe) s.probe = std::move(*probe);
    else s.error = probe.error().message;
  }
  s.backend = pool_present() ? "postgres" : "files";
  if (url) s.url = display_url(*url);
  s.from_env = secrets_json::env_value("DATABASE_URL").has_value();
  s.pgvector = pgvector_available();
  return s;
}

}  // namespace rez::db

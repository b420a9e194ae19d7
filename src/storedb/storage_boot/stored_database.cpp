// The one place the start-up decision reaches into the database layer.
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db/db.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

namespace rez::storage_boot {

DatabaseOutcome connect_stored_database() {
  DatabaseOutcome out;
  auto url = secrets_json::lookup("DATABASE_URL");
  if (!url) return out;
  // The start-up connection finds the environment's URL itself; one stored
  // only in the secrets file is connected first, so that it finds that one
  // as the connection's own.
  if (!secrets_json::env_value("DATABASE_URL")) {
    if (auto first = db::connect(*url); !first) {
      out.kind = DatabaseOutcome::Kind::NotAnswering;
      out.display_url = db::display_url(*url);
      out.error = first.error().message;
      return out;
    }
  }
  const db::ConnectReport rep = db::check_schema_on_connect();
  switch (rep.outcome) {
    case db::ConnectOutcome::NoUrl: return out;
    case db::ConnectOutcome::NotAnswering:
      out.kind = DatabaseOutcome::Kind::NotAnswering;
      out.display_url = rep.display_url;
      out.error = rep.error;
      return out;
    case db::ConnectOutcome::Connected: break;
  }
  out.kind = DatabaseOutcome::Kind::Connected;
  auto in_use = db::current_url();
  out.display_url = db::display_url(in_use ? *in_use : std::string());
  out.server_version = rep.server_version;
  out.schema_version = rep.schema_version;
  return out;
}

}  // namespace rez::storage_boot

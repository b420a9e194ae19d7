// The one place the start-up decision reaches into the database layer.
#include "storedb/db_client/db.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

namespace rez::storage_boot {

// The no-URL case returns the untouched default outcome, so the default kind has to stand for it.
// A connected database leaves the switch and is filled in below.
DatabaseOutcome connect_stored_database() {
  DatabaseOutcome out;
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
  // The report's own address is used when nothing answers; here it is rebuilt from the URL in use.
  auto in_use = db::current_url();
  out.display_url = db::display_url(in_use ? *in_use : std::string());
  out.server_version = rep.server_version;
  out.schema_version = rep.schema_version;
  return out;
}

}  // namespace rez::storage_boot

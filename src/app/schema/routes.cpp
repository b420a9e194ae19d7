#include "app/schema/routes.hpp"

#include "app/schema/schema.hpp"
#include "control/api/adapter.hpp"
#include "service/paths/spawn.hpp"

namespace rez::api {

// GET /api/schema: public, and answered while the store is blocked too. The
// document is fixed text made once, so it is answered where the request was
// read, from where it lies (no copy per answer); its query, headers and
// body are not looked at.
http::Response schema(Context&) { return http::Response::json_lasting(200, schema::catalogue_text()); }

}  // namespace rez::api

namespace rez::schema {

void router(api::Routes& routes) {
  // Made on the blocking pool from here, beside the rest of the router's
  // build rather than before the first answer; no I/O thread makes it (a
  // request that comes first waits for it to be made).
  paths::post_blocking([] { (void)catalogue_text(); });
  routes.get("/api/schema", &api::schema, api::Runs::WhereRead);
}

}  // namespace rez::schema

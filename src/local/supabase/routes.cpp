#include "local/supabase/routes.hpp"

#include "control/api/adapter.hpp"
#include "local/supabase/supabase.hpp"

namespace rez::supabase {

namespace {

Result<json::Value, api::Failure> details_route(api::Context&) {
  auto d = details();
  if (!d) return std::unexpected(api::error_body(std::move(d.error().message)));
  json::Object out;
  out.set("details", d->value_or(json::Value()));
  return json::Value(std::move(out));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/supabase/details", &details_route); }

}  // namespace rez::supabase

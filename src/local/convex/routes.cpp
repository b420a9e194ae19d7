#include "local/convex/routes.hpp"

#include "control/api/adapter.hpp"
#include "local/convex/convex.hpp"

namespace rez::convex {

namespace {

Result<json::Value, api::Failure> details_route(api::Context&) {
  auto d = file_and_redact(details());
  if (!d) return std::unexpected(api::error_body(std::move(d.error().message)));
  json::Object out;
  out.set("details", d->value_or(json::Value()));
  return json::Value(std::move(out));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/convex/details", &details_route); }

}  // namespace rez::convex

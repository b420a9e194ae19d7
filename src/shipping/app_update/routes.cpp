#include "shipping/app_update/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "service/daemon/daemon.hpp"
#include "service/site/site.hpp"
#include "shipping/app_update/app_update.hpp"

namespace rez::app_update {

namespace {

// Runs on the blocking pool (the adapter's plain form): one outbound read of
// the release list per ask.
Result<json::Value, api::Failure> update_check(api::Context&) {
  auto answer = check(site::address(), daemon::kVersion);
  if (!answer) return std::unexpected(api::error_body(502, std::move(answer.error().message)));
  return std::move(*answer);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/app/update-check", &update_check); }

}  // namespace rez::app_update

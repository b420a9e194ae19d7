/*
 * Ties the two publish routes to thin handlers that take the state root from the request context
 * and the id from the project handed to them, then return the publish functions' answer or failure
 * unchanged.
 */
#include "shipping/app_publish/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "shipping/app_publish/app_publish.hpp"

namespace rez::app_publish {

namespace {

Result<json::Value, api::Failure> start_publish(api::Context& cx, const api::Project& p, const PublishBody& body) {
  return start(cx.state().root, p.id, body);
}

Result<json::Value, api::Failure> publish_status(api::Context& cx, const api::Project& p) {
  return status(cx.state().root, p.id);
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/publish", &start_publish);
  routes.get("/api/projects/:id/publish", &publish_status);
}

}  // namespace rez::app_publish

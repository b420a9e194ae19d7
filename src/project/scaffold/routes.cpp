/*
 * Connects three HTTP routes to the scaffold functions, with handlers that turn a failed result
 * into an API error body and its status. The listing needs no project; the other two take the
 * project id from the path and the projects root from the context's state. Nothing is kept between
 * requests.
 */
#include "project/scaffold/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "project/scaffold/scaffold.hpp"
#include "control/errors/errors.hpp"

namespace rez::scaffold {

namespace {

using Answer = Result<json::Value, api::Failure>;

api::Failure error_reply(std::uint16_t status, std::string text) {
  return api::error_body(status, std::move(text));
}

Answer catalogue_route(api::Context&) { return catalogue(); }

Answer state_route(api::Context& cx, const api::Param<"id">& path_id) {
  const auto& root = cx.state().root;
  auto there = project::exists(root, path_id.value);
  // Only a check that succeeded and found nothing is answered here; a check that itself failed
  // falls through to get, whose error is reported.
  if (there && !*there) return std::unexpected(error_reply(404, "no such project: " + path_id.value));
  auto p = project::get(root, path_id.value);
  if (!p) {
    // The status hangs on the wording: a message containing "no such" gives 404, anything else
    // 400.
    const std::string& e = p.error().message;
    return std::unexpected(error_reply(e.find("no such") != std::string::npos ? 404 : 400, e));
  }
  return state(root, p->meta);
}

Answer configure_route(api::Context& cx, const Request& body, const api::Param<"id">& path_id) {
  auto done = configure(cx.state().root, path_id.value, body);
  if (!done) return std::unexpected(error_reply(done.error().status, done.error().error));
  return std::move(*done);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/scaffolders", &catalogue_route);
  routes.get("/api/projects/:id/scaffold", &state_route);
  routes.post("/api/projects/:id/scaffold", &configure_route);
}

}  // namespace rez::scaffold

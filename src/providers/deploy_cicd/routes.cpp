/*
 * Binds the four CI/CD paths of a project to the blocking operations and turns their failures into
 * HTTP answers. Each handler gets the project already resolved from `:id`, so an unknown id is
 * answered before the handler runs, and passes on the state's root with the project's id.
 */
#include "providers/deploy_cicd/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "providers/deploy_cicd/cicd.hpp"

namespace rez::deploy_cicd {

namespace {

// Set-up, branch change and status answer a failure as 500 {"error"}.
template <class T>
Result<T, api::Failure> or_500(Result<T> r) {
  // The status is fixed at 500 whatever went wrong, so a refused branch name also answers 500.
  if (!r) return std::unexpected(api::error_body(500, std::move(r.error().message)));
  return std::move(*r);
}

Result<CicdSetupResult, api::Failure> setup_route(api::Context& cx, const CicdSetupBody& body, const api::Project& p) {
  return or_500(setup(cx.state().root, p.id, body));
}

Result<CicdBranchResult, api::Failure> branch_route(api::Context& cx, const CicdBranchBody& body,
                                                    const api::Project& p) {
  return or_500(set_branch(cx.state().root, p.id, body));
}

Result<CicdStatus, api::Failure> status_route(api::Context& cx, const api::Project& p) {
  return or_500(status(cx.state().root, p.id));
}

// A run that cannot be dispatched: 404 when something named is missing, else 400.
Result<CicdTriggerResult, api::Failure> trigger_route(api::Context& cx, const api::Project& p) {
  auto r = trigger(cx.state().root, p.id);
  // Without a status argument the choice between 404 and 400 is left to `error_body`, which has
  // just the message to go by; rewording a message can change the status.
  if (!r) return std::unexpected(api::error_body(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/cicd/setup", &setup_route);
  routes.get("/api/projects/:id/cicd/status", &status_route);
  routes.post("/api/projects/:id/cicd/branch", &branch_route);
  routes.post("/api/projects/:id/cicd/trigger", &trigger_route);
}

}  // namespace rez::deploy_cicd

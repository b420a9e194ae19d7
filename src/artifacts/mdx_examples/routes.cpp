#include "artifacts/mdx_examples/routes.hpp"

#include "artifacts/mdx_examples/allowed.hpp"
#include "artifacts/mdx_examples/queries.hpp"
#include "base/json/body.hpp"
#include "base/json/value.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/handler_steps.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::mdx_examples {

namespace {

using Answer = Result<Switch, api::Failure>;

// The project checks both routes make before their file work: not the
// Settings workspace, a project that loads, a path the switch takes.
Result<std::string, api::Failure> checked_path(api::Context& cx, const std::string& id,
                                               const std::optional<std::string>& path) {
  if (project::is_settings_key(id))
    return std::unexpected(api::error_body(400, "the Settings workspace has no files to allow examples in"));
  if (auto there = api::Project::resolve(cx, id); !there) return std::unexpected(std::move(there.error()));
  if (auto p = api::project_or_error(cx.state().root, id); !p)
    return std::unexpected(api::error_body(p.error().status, std::move(p.error().message)));
  auto normal = check_path(path);
  if (!normal) return std::unexpected(api::error_body(400, normal.error().message));
  return std::move(*normal);
}

// GET /api/projects/:id/mdx/run-examples?path=
Answer read_switch(api::Context& cx, const RunExamplesQuery& q, const api::Param<"id">& id) {
  auto path = checked_path(cx, id.value, q.path);
  if (!path) return std::unexpected(path.error());
  const bool on = is_allowed(cx.state().root, id.value, *path);
  return Switch{std::move(*path), on};
}

// PUT /api/projects/:id/mdx/run-examples {path, enabled}: the person's, at
// the window; the terminal credential and every grant are refused whatever
// they send, before anything else is looked at (the body is read after).
Answer set_switch(api::Context& cx, const api::Param<"id">& id) {
  if (auto refused = api::window_only(
          "only the person allows examples to run in a file: it is the switch under the example in the preview (the "
          "human seat, X-REZ-Client: ui, which an agent grant cannot claim)"))
    return std::unexpected(api::Failure(std::move(*refused)));
  auto read = json::read_body<Put>(cx.request().headers.get("content-type"), cx.request().body);
  if (!read) return std::unexpected(api::Failure(api::from_body(std::move(read.error()))));
  const Put& body = *read;
  auto path = checked_path(cx, id.value, body.path);
  if (!path) return std::unexpected(path.error());
  if (!body.enabled) return std::unexpected(api::error_body(400, "send enabled: true or false"));
  if (auto changed = change(cx.state().root, id.value, *path, *body.enabled); !changed)
    return std::unexpected(api::error_body(changed.error().status, changed.error().message));
  // The journal's failure does not undo the change.
  (void)changelog::append(cx.state().root, id.value, *body.enabled ? "mdx_examples_allowed" : "mdx_examples_off",
                          json::Object{{"path", *path}});
  return Switch{std::move(*path), *body.enabled};
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/mdx/run-examples", &read_switch);
  routes.put("/api/projects/:id/mdx/run-examples", &set_switch);
}

}  // namespace rez::mdx_examples

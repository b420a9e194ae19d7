/*
 * Handles the POST that puts a stack's flows into a project's repository. The handler turns down a
 * bad body, stack or id before it loads the project, then resolves the repository, builds the
 * bundle for it and applies it. The outcome's counts go to the project's changelog, and the answer
 * combines the outcome with the checks the project's process declares. Refusals return early as
 * failures, so nothing is applied or logged for them.
 */
#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "planning/stack_flow/stack_flow.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"
#include "project/project_store/handler_steps.hpp"

namespace rez::stack_flow {

namespace {

using Answer = Result<json::Value, api::Failure>;

Answer stack_flow_route(api::Context& cx, const api::Param<"id">& id) {
  // Any JSON body: only a text `stack` of an object counts.
  json::Value body;
  // An empty body skips the content type and JSON checks and leaves the stack name empty, so it
  // ends in the 400 for an unknown stack.
  if (!cx.request().body.empty()) {
    if (!json::is_json_content_type(cx.request().headers.get("content-type")))
      return std::unexpected(api::Failure(api::from_body(json::content_type_failure())));
    auto parsed = json::parse(cx.request().body);
    if (!parsed) return std::unexpected(api::error_body(400, parsed.error().text()));
    body = std::move(*parsed);
  }
  // A missing stack, a non-text one and a body that is not an object all become the empty name,
  // which the next check refuses.
  const json::Value* given = body.is_object() ? body.find("stack") : nullptr;
  const std::string stack = given && given->is_string() ? given->as_string() : std::string();
  if (!is_known(stack))
    return std::unexpected(api::error_body(400, "stack: one of flutter, convex, supabase (got '" + stack + "')"));
  if (id.value == "__settings__" || id.value == "__global__")
    return std::unexpected(api::error_body(400, "the Settings workspace is not a project: it has no .rez folder"));
  const auto& root = cx.state().root;
  auto p = api::load_project(root, id.value);
  if (!p) return std::unexpected(api::error_body(p.error().status, std::move(p.error().message)));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, id.value);
  if (!repo)
    return std::unexpected(
        api::error_body(409, "a stack's flows are written into the project's repository: " + repo.error().message));
  // The bundle needs the repository as well as the stack, since some flows apply only when certain
  // files are there.
  const StackFlowBundle bundle = build_bundle(stack, *repo);
  const StackFlowOutcome outcome = apply(*repo, id.value, bundle, time::now_rfc3339());
  (void)changelog::append(root, id.value, "stack_flow_apply",
                          json::Object{{"stack", stack},
                                       {"written", static_cast<std::uint64_t>(outcome.written.size())},
                                       {"skipped", static_cast<std::uint64_t>(outcome.skipped.size())}});
  // Stays empty when the project has no process.
  std::set<std::string, std::less<>> declared;
  if (p->process)
    for (const auto& [check, _] : p->process->checks) declared.insert(check);
  return answer(stack, outcome, bundle, declared);
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/projects/:id/stack-flow", &stack_flow_route); }

}  // namespace rez::stack_flow

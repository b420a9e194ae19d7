// GET /api/projects/:id/state.
#include "project/project_cache/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_cache/caches.hpp"

namespace rez::project_cache {

const json::Record<StateAnswer>& StateAnswer::json_record() {
  using R = StateAnswer;
  // Built on the first call and shared afterwards; the strings are the JSON keys, which differ
  // from the member names.
  static const auto r = json::record<R>(
      "StateAnswer", json::field("state", &R::state), json::field("stepCount", &R::step_count),
      json::field("currentStep", &R::current_step), json::field("currentStepId", &R::current_step_id),
      json::field("currentStepTitle", &R::current_step_title), json::field("openPrompts", &R::open_prompts),
      json::field("lane", &R::lane));
  return r;
}

namespace {

Result<StateAnswer, api::Failure> state_route(api::Context& cx, const api::Project& p) {
  auto s = summary(cx.state().root, p.id);
  if (!s) return std::unexpected(api::Failure(api::from_text(s.error().message)));
  // The reference stays valid even if the cache replaces the entry meanwhile, because s holds a
  // share of the summary.
  const ProjectSummary& sum = **s;
  StateAnswer a;
  // Copied because the cached state is shared and read-only, while the answer owns its fields.
  a.state = *sum.state;
  a.step_count = sum.steps.size();
  a.current_step = a.state.current_step;
  // The index counts from 0: with two steps, 1 names the second, while 2 or 22 leaves id and title
  // null, as does a project with no steps.
  if (a.current_step < a.step_count) {
    a.current_step_id = sum.steps[a.current_step].id;
    a.current_step_title = sum.steps[a.current_step].title;
  }
  a.open_prompts = sum.open_questions;
  a.lane = a.state.lane.value_or(project_state::Lane::Full);
  return a;
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/projects/:id/state", &state_route); }

}  // namespace rez::project_cache

REZ_JSON_RECORD(rez::project_cache::StateAnswer);

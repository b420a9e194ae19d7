// The plan's routes: steps (add, patch, move, narration, remove), blocks
// (add, patch, move, remove) and the outline. Each is a thin handler over one
// plan edit; an edit's sentence is answered 404 when it names something that
// does not exist ("no such ..."), else 400.
#include "project/plan/routes.hpp"

#include <string>
#include <utility>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/plan/plan.hpp"
#include "project/plan/plan_bodies.hpp"
#include "project/project_store/project.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

namespace {

using Answer = Result<json::Value, api::Failure>;

// {"error": sentence}, 404 when it names something that does not exist.
std::unexpected<api::Failure> refused_routes_plan(const Error& e) {
  return std::unexpected(api::error_body(e.message));
}

json::Value ok() { return json::Object{{"ok", true}}; }

// POST /api/projects/:id/steps
Answer add_step(api::Context& cx, const api::Project& p, const StepBody& body) {
  auto id = step_add(cx.state().root, p.id, body.title, body.after);
  if (!id) return refused_routes_plan(id.error());
  return json::Object{{"stepId", std::move(*id)}};
}

// PATCH /api/projects/:id/steps/:step_id
Answer patch_step(api::Context& cx, const api::Project& p, const StepPatchBody& body,
                  const api::Param<"step_id">& path_step_id) {
  auto step = step_update(cx.state().root, p.id, path_step_id.value, body.title, body.eyebrow);
  if (!step) return refused_routes_plan(step.error());
  return json::Object{{"step", json::to_value(*step)}};
}

// POST /api/projects/:id/steps/:step_id/move
Answer move_step(api::Context& cx, const api::Project& p, const MoveStepBody& body,
                 const api::Param<"step_id">& path_step_id) {
  auto order = step_move(cx.state().root, p.id, path_step_id.value, body.to);
  if (!order) return refused_routes_plan(order.error());
  json::Array ids;
  for (std::string& s : *order) ids.emplace_back(std::move(s));
  return json::Object{{"order", std::move(ids)}};
}

// POST /api/projects/:id/steps/:step_id/narration
Answer narrate_step(api::Context& cx, const api::Project& p, const NarrationBody& body,
                    const api::Param<"step_id">& path_step_id) {
  const std::string step_id = path_step_id.value;
  if (auto done = step_narration(cx.state().root, p.id, step_id, body.short_text, body.long_text); !done)
    return refused_routes_plan(done.error());
  json::Object o;
  o.push_back("ok", true);
  o.push_back("stepId", step_id);
  return json::Value(std::move(o));
}

// DELETE /api/projects/:id/steps/:step_id: the step goes, then what the
// project's state remembers of its blocks.
Answer delete_step(api::Context& cx, const api::Project& p, const api::Param<"step_id">& path_step_id) {
  const auto& root = cx.state().root;
  auto blocks = step_remove(root, p.id, path_step_id.value);
  if (!blocks) return refused_routes_plan(blocks.error());
  if (auto forgot = project_state::forget_blocks(root, p.id, *blocks); !forgot) return refused_routes_plan(forgot.error());
  return json::Object{{"removedBlocks", blocks->size()}};
}

// POST /api/projects/:id/blocks
Answer add_block(api::Context& cx, const api::Project& p, const BlockBody& body) {
  json::Object props;
  for (const auto& [k, v] : body.props) props.push_back(k, v);
  auto id = block_add(cx.state().root, p.id, body.step_id, body.type, props, body.after);
  if (!id) return refused_routes_plan(id.error());
  return json::Object{{"blockId", std::move(*id)}};
}

// POST /api/projects/:id/blocks/:block_id: the body is any JSON object, its
// members the properties to set (null removes one).
Answer patch_block(api::Context& cx, const api::Project& p, const api::Param<"block_id">& path_block_id) {
  const auto& req = cx.request();
  if (!json::is_json_content_type(req.headers.get("content-type")))
    return std::unexpected(api::Failure(api::from_body(json::content_type_failure())));
  auto members = json::read_prefix<json::OrderedMap<json::Value>>(req.body);
  if (!members) return std::unexpected(api::Failure(api::from_body(json::read_failure(members.error()))));
  json::Object patch;
  for (const auto& [k, v] : *members) patch.push_back(k, v);
  if (auto done = block_update(cx.state().root, p.id, path_block_id.value, patch); !done)
    return refused_routes_plan(done.error());
  return ok();
}

// POST /api/projects/:id/blocks/:block_id/move; without a stepId the block
// stays in the step that holds it.
Answer move_block(api::Context& cx, const api::Project& p, const MoveBody& body,
                  const api::Param<"block_id">& path_block_id) {
  const auto& root = cx.state().root;
  const std::string block_id = path_block_id.value;
  std::string target;
  if (body.step_id) {
    target = *body.step_id;
  } else {
    auto loaded = get(root, p.id);
    if (!loaded) return refused_routes_plan(loaded.error());
    auto at = find_block(*loaded, block_id);
    if (!at) return refused_routes_plan(at.error());
    target = loaded->steps[at->step].id;
  }
  if (auto done = block_move(root, p.id, block_id, target, body.after); !done) return refused_routes_plan(done.error());
  json::Object o;
  o.push_back("ok", true);
  o.push_back("stepId", std::move(target));
  return json::Value(std::move(o));
}

// DELETE /api/projects/:id/blocks/:block_id
Answer delete_block(api::Context& cx, const api::Project& p, const api::Param<"block_id">& path_block_id) {
  if (auto done = block_remove(cx.state().root, p.id, path_block_id.value); !done) return refused_routes_plan(done.error());
  return ok();
}

// GET /api/projects/:id/outline: the project's meta, its parts count and its
// steps with their blocks' ids and types.
Answer outline(api::Context& cx, const api::Project& p) {
  auto s = summary(cx.state().root, p.id);
  if (!s) return refused_routes_plan(s.error());
  return std::move(*s);
}

}  // namespace


}  // namespace rez::project

namespace rez::plan {

void router(api::Routes& routes) {
  using namespace project;
  routes.post("/api/projects/:id/steps", &add_step);
  routes.patch("/api/projects/:id/steps/:step_id", &patch_step);
  routes.del("/api/projects/:id/steps/:step_id", &delete_step);
  routes.post("/api/projects/:id/steps/:step_id/move", &move_step);
  routes.post("/api/projects/:id/steps/:step_id/narration", &narrate_step);
  routes.post("/api/projects/:id/blocks", &add_block);
  routes.post("/api/projects/:id/blocks/:block_id", &patch_block);
  routes.del("/api/projects/:id/blocks/:block_id", &delete_block);
  routes.post("/api/projects/:id/blocks/:block_id/move", &move_block);
  routes.get("/api/projects/:id/outline", &outline);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/projects/:id/guide/:section"}, "API handlers: styles, instructions, scans, git");
  routes.later({"POST /api/projects/:id/blocks/:block_id/run"}, "API handlers: storage, databases, records");
}

}  // namespace rez::plan

/*
 * Answers the HTTP requests on a project's process by passing the state root and the project id on
 * to the planning functions. `router` ties each path to a handler, and the handlers keep no state
 * between requests. Every handler ends the same way: a JSON answer, or the failure's sentence
 * turned into a status and an error body by `process_error`.
 */
#include "planning/process_status/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/process_status/process.hpp"

namespace rez::process_status {

namespace {

using Reply = Result<json::Value, api::Failure>;

// 404 for what does not exist, 409 for a stage ticked only by its rule.
constexpr api::StatusRule kProcessRules[] = {{"no such", 404}, {"No such file", 404}, {"not by hand", 409}};

// The status is picked by the wording of the sentence: "no such stage 'zz' …" gives 404, and one
// with "not by hand" gives 409. Rewording a failure in the planning code can therefore change the
// status a client sees.
api::Failure process_error(const std::string& sentence) {
  return api::error_body(api::status_by(sentence, kProcessRules), sentence);
}

Reply get_route(api::Context& cx, const api::Project& p) {
  auto eff = effective(cx.state().root, p.id);
  if (!eff) return std::unexpected(process_error(eff.error().message));
  json::Value out = process_json(*eff);
  out.as_object().set("workspace", workspace_json(*eff));
  return out;
}

// Saves the body's process without reading the current one first, so nothing is merged into it.
Reply put_route(api::Context& cx, const ProcessPutBody& body, const api::Project& p) {
  auto saved = save(cx.state().root, p.id, body.process, "process_set");
  if (!saved) return std::unexpected(process_error(saved.error().message));
  return std::move(*saved);
}

// A patch with none of the five fields is refused before anything is read. Let through, it would
// save the effective process unchanged and so turn an inherited process into the project's own.
Reply patch_route(api::Context& cx, const ProcessPatch& patch, const api::Project& p) {
  if (!patch.profile && !patch.stages && !patch.checks && !patch.floors && !patch.dod)
    return std::unexpected(process_error(
        "nothing recognisable to change — accepted: profile, stages (replaced by id), checks (merged), floors "
        "(merged), dod (replaced)"));
  auto eff = effective(cx.state().root, p.id);
  if (!eff) return std::unexpected(process_error(eff.error().message));
  // The patch goes onto the process in effect, inherited or not, and the whole result is saved.
  apply_patch(patch, eff->spec);
  auto saved = save(cx.state().root, p.id, eff->spec, "process_patch");
  if (!saved) return std::unexpected(process_error(saved.error().message));
  return std::move(*saved);
}

Reply status_route(api::Context& cx, const api::Project& p) {
  auto s = status(cx.state().root, p.id);
  if (!s) return std::unexpected(process_error(s.error().message));
  return std::move(*s);
}

Reply done_route(api::Context& cx, const StageDoneBody& body, const api::Project& p,
                 const api::Param<"stage">& stage) {
  auto s = stage_done(cx.state().root, p.id, stage.value, body.done);
  if (!s) return std::unexpected(process_error(s.error().message));
  return std::move(*s);
}

Reply group_route(api::Context& cx, const api::Project& p) {
  auto s = apply_to_group(cx.state().root, p.id);
  if (!s) return std::unexpected(process_error(s.error().message));
  return std::move(*s);
}

}  // namespace

// The `:stage` segment must keep the name that `api::Param<"stage">` in `done_route` asks for.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/process", &get_route);
  routes.put("/api/projects/:id/process", &put_route);
  routes.patch("/api/projects/:id/process", &patch_route);
  routes.get("/api/projects/:id/process/status", &status_route);
  routes.post("/api/projects/:id/process/stages/:stage/done", &done_route);
  routes.post("/api/projects/:id/process/apply-to-group", &group_route);
}

}  // namespace rez::process_status

/*
 * Serves the HTTP side of project layouts: reading, replacing and editing a project's overlay,
 * applying a preset to a project, saving a project's layout as a preset, and the two catalogues
 * the editors draw from. Handlers load what they need from the state's root, leave the layout
 * rules to the resolution, operation and preset code, and turn refusals into an error object with
 * a status. PUT and PATCH both write through save_layout_overlay and differ in the callback that
 * yields the new overlay. The preset route edits the whole project, since a preset can also change
 * its collections and process.
 */
#include "project/layout/routes.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/collections/list.hpp"
#include "project/collections/presets.hpp"
#include "project/collections/specs.hpp"
#include "project/layout/answer.hpp"
#include "project/layout/catalogue.hpp"
#include "v2/layout_records/components.hpp"
#include "project/layout/ops.hpp"
#include "project/layout/presets_apply.hpp"
#include "project/layout/queries.hpp"
#include "project/layout/resolve.hpp"
#include "project/project_store/project.hpp"
#include "control/errors/errors.hpp"
#include "project/project_store/handler_steps.hpp"

namespace rez::layout {

// A single catalogue read supplies both the presets and the warnings, so the two lists describe
// the same state of the user's file.
http::Response layout_presets() {
  Catalogue c = catalogue();
  json::Array presets, warnings;
  for (const Preset& p : c.presets) presets.push_back(preset_summary(p));
  for (std::string& w : c.warnings) warnings.push_back(std::move(w));
  json::Object o;
  o.push_back("presets", std::move(presets));
  o.push_back("userPath", user_presets_path().path.string());
  o.push_back("warnings", std::move(warnings));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

// The caller passes the terminal profiles in, so this function reads no profile file itself. Apart
// from them and the component list, the lists are fixed here.
http::Response config_components(const std::vector<std::string>& terminal_profiles) {
  json::Array profiles;
  for (const std::string& p : terminal_profiles) profiles.push_back(p);
  json::Object o;
  o.push_back("components", component_catalogue(true));
  o.push_back("badges", json::Array{"openAsks", "codeChanged", "openTasks"});
  o.push_back("railTargets", json::Array{"rail:left", "rail:right"});
  o.push_back("viewLayouts", json::Array{"stack", "split"});
  o.push_back("widgetColumns", json::Array{"main", "side"});
  o.push_back("terminalProfiles", std::move(profiles));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

namespace {

// PUT /api/projects/:id/layout: the whole overlay, or null (or nothing) to
// remove it.
struct LayoutPutBody {
  // Defaulted, so a body of {} decodes to no overlay and has the same effect as an explicit null.
  std::optional<LayoutOverlay> overlay;
  static const json::Record<LayoutPutBody>& json_record() {
    static const auto r =
        json::record<LayoutPutBody>("LayoutPutBody", json::field("overlay", &LayoutPutBody::overlay).defaulted());
    return r;
  }
};

// POST /api/projects/:id/layout/preset.
struct LayoutPresetBody {
  std::string id;
  PresetMode mode = PresetMode::Replace;
  static const json::Record<LayoutPresetBody>& json_record() {
    static const auto r = json::record<LayoutPresetBody>("LayoutPresetBody", json::field("id", &LayoutPresetBody::id),
                                                         json::field("mode", &LayoutPresetBody::mode));
    return r;
  }
};

// POST /api/layout-presets: a project's current layout saved as a preset.
struct SavePresetBody {
  std::string id;
  std::string label;
  std::string description;
  std::string from_project;
  static const json::Record<SavePresetBody>& json_record() {
    static const auto r = json::record<SavePresetBody>(
        "SavePresetBody", json::field("id", &SavePresetBody::id), json::field("label", &SavePresetBody::label),
        json::field("description", &SavePresetBody::description).defaulted(),
        json::field("fromProject", &SavePresetBody::from_project));
    return r;
  }
};

using Answer = Result<json::Value, api::Failure>;

const std::filesystem::path& root_of(const api::Context& cx) { return cx.state().root; }

// Every refusal of these routes is the object {"error": sentence}.
api::Failure refusal(const api::ApiError& e) {
  return api::error_body(e.status, e.message);
}
// Turns a step's result into a route's answer: a value passes through, and an error keeps its
// status and sentence in the shape refusal gives it.
Answer answered(Result<json::Value, api::ApiError> r) {
  if (!r) return std::unexpected(refusal(r.error()));
  return std::move(*r);
}

Answer get_layout_route(api::Context& cx, const LayoutQuery& q, const api::Project& p) {
  auto project = api::load_project(root_of(cx), p.id);
  if (!project) return std::unexpected(refusal(project.error()));
  std::optional<std::string> space = q.space;
  // The space id is trimmed, and a blank one counts as none given. For example ?space=%20sp1%20
  // asks for sp1, while ?space= gives the plain layout.
  if (space) *space = text::trim(*space);
  if (space && space->empty()) space.reset();
  return answered(api::layout_answer(root_of(cx), *project, space));
}

// The callback ignores the stored project and type and hands back the body's overlay, so this is a
// full replacement, not a merge.
Answer put_layout_route(api::Context& cx, const api::Project& p, const LayoutPutBody& body) {
  return answered(api::save_layout_overlay(
      root_of(cx), p.id, "layout_set",
      [&](const project::Project&, const config::ProjectType&) -> Result<std::optional<LayoutOverlay>, api::ApiError> {
        return body.overlay;
      }));
}

// Edits the stored overlay by operations. An empty list is refused here, with the accepted kinds
// named, so a request that would change nothing does not write the project.
Answer patch_layout_route(api::Context& cx, const api::Project& p, const LayoutPatchBody& body) {
  if (body.ops.empty()) return std::unexpected(refusal(api::bad_request("ops is empty — accepted ops: " + op_kinds())));
  return answered(api::save_layout_overlay(
      root_of(cx), p.id, "layout_edit",
      [&](const project::Project& now,
          const config::ProjectType& type) -> Result<std::optional<LayoutOverlay>, api::ApiError> {
        // Starts from the overlay of the project handed to the callback, not from one read earlier
        // in the request, so the operations build on what is stored at the time of the save. A
        // project without an overlay starts from an empty one.
        LayoutOverlay overlay = now.layout.value_or(LayoutOverlay{});
        // A refused operation returns before the edited copy does, so operations that came before
        // it in the list are dropped with it. An "already exists" sentence becomes a conflict.
        if (auto st = apply_ops(overlay, type, body.ops); !st)
          return std::unexpected(api_error::conflict_if_exists(st.error().message));
        return overlay;
      }));
}

// An empty list gives an empty array, not null, so clients can loop over it without a check.
json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Applies a preset to a project inside one edit, then answers the new layout together with what
// became of the collections and the process. An unknown preset is refused before the project is
// opened for editing.
Answer preset_route(api::Context& cx, const api::Project& p, const LayoutPresetBody& body) {
  auto preset = presets(body.id);
  if (!preset) {
    std::vector<std::string> ids;
    for (const Preset& x : catalogue().presets) ids.push_back(x.id);
    return std::unexpected(refusal(api::ApiError{
        404, "no such layout preset '" + body.id + "' — available: " + text::join(ids)}));
  }
  // The edit callback can fail with a sentence alone, which has no status. Refusals made inside it
  // are also kept here, so the status, such as 403 for a gate, survives until the answer is made.
  std::optional<api::ApiError> refused;
  PresetReport report;
  auto saved = project::edit_maybe(
      root_of(cx), p.id, "layout_preset", [&](project::Project& project) -> Result<project::Edit> {
        auto type = api::project_type(root_of(cx), project.meta);
        if (!type) {
          refused = type.error();
          return fail(refused->message);
        }
        // Taken before replace_or_merge_preset changes the project in place; read any later, it
        // would match `after` and the gate check would find no difference.
        const auto before = resolve_preset(project, type->family).collections;
        auto done = replace_or_merge_preset(project, *type, *preset, body.mode, root_of(cx));
        if (!done) {
          refused = api_error::conflict_if_exists(done.error().message);
          return fail(refused->message);
        }
        // Lowering a human-only gate is the window's act alone.
        if (actor::client_is_not_ui()) {
          // Both sides as the project is served them: one that declares
          // none is served its family's.
          const auto after = resolve_preset(project, type->family).collections;
          // The result has three outcomes: an error when the check itself failed, a sentence when
          // the preset would lower a gate, and an empty optional when nothing stands in the way.
          // Hence the two tests below. The callback supplies the number of records a collection
          // holds.
          auto why = collections::gate_lowering_refusal(before, after, [&](std::string_view c) {
            return collections::record_count(root_of(cx), project.meta.id, c);
          });
          if (!why) {
            refused = api::from_text(why.error().message);
            return fail(refused->message);
          }
          if (*why) {
            refused = api::ApiError{403, "applying preset '" + preset->id + "' is refused: " + **why};
            return fail(refused->message);
          }
        }
        // Reached once every check has passed, so the report describes a change that is about to
        // be stored. The edit's arguments are what the changelog entry shows, for example
        // {"preset":"blank","mode":"replace"}.
        report = std::move(*done);
        return project::Edit{json::Object{{"preset", preset->id},
                                          {"mode", body.mode == PresetMode::Replace ? "replace" : "merge"}}};
      });
  // If `refused` is empty, the failure came from the edit itself, not from the callback, and the
  // status is worked out from its text.
  if (!saved) return std::unexpected(refusal(refused ? *refused : api::from_text(saved.error().message)));
  auto answer = api::layout_answer(root_of(cx), *saved);
  if (!answer) return std::unexpected(refusal(answer.error()));
  // The three preset keys are appended after those of the plain layout answer, so a client that
  // reads a layout can read this answer too.
  json::Object& o = answer->as_object();
  o.push_back("collectionsAdded", texts(report.collections_added));
  o.push_back("collectionsKept", texts(report.collections_kept));
  o.push_back("processReplaced", report.process_replaced);
  return std::move(*answer);
}

// Saves the resolved sections and views, not the overlay. The preset therefore carries the type's
// own views as well as the project's changes, and does not depend on the source project
// afterwards.
Answer save_preset_route(api::Context& cx, const SavePresetBody& body) {
  auto project = api::load_project(root_of(cx), body.from_project);
  if (!project) return std::unexpected(refusal(project.error()));
  auto type = api::project_type(root_of(cx), project->meta);
  if (!type) return std::unexpected(refusal(type.error()));
  // Resolved without the reply's read-time adjustments: a github view hidden for want of a remote,
  // or a flag set by a space, does not end up in the preset.
  auto built = build_for_project(*type, project->layout ? &*project->layout : nullptr);
  if (!built) return std::unexpected(refusal(api_error::conflict_if_exists(built.error().message)));
  Preset preset;
  preset.id = body.id;
  preset.label = body.label;
  preset.description = body.description;
  preset.family = project->meta.project_type.value_or("coding");
  preset.sections = built->type.sections;
  preset.views = built->type.views;
  auto path = save_preset(preset);
  if (!path) return std::unexpected(refusal(api::from_text(path.error().message)));
  return json::Value(json::Object{{"preset", json::to_value(preset)}, {"path", path->string()}});
}

http::Response presets_route(api::Context&) { return layout_presets(); }
// Terminal profiles are loaded on each request, so nothing is kept here between two calls.
http::Response components_route(api::Context&) { return config_components(terminal_profiles::load_catalogue()); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/layout-presets", &presets_route);
  routes.get("/api/config/components", &components_route);
  routes.post("/api/layout-presets", &save_preset_route);
  routes.get("/api/projects/:id/layout", &get_layout_route);
  routes.put("/api/projects/:id/layout", &put_layout_route);
  routes.patch("/api/projects/:id/layout", &patch_layout_route);
  routes.post("/api/projects/:id/layout/preset", &preset_route);
}

}  // namespace rez::layout

// These stand at global scope and name the bodies in full. The bodies sit in an unnamed namespace,
// whose members can still be reached as rez::layout names within this source file.
REZ_JSON_RECORD(rez::layout::LayoutPutBody);
REZ_JSON_RECORD(rez::layout::LayoutPresetBody);
REZ_JSON_RECORD(rez::layout::SavePresetBody);

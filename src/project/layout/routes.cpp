#include "project/layout/routes.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/layout/answer.hpp"
#include "project/layout/catalogue.hpp"
#include "project/layout/components.hpp"
#include "project/layout/ops.hpp"
#include "project/layout/resolve.hpp"
#include "project/project/project.hpp"

namespace rez::layout {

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
  std::optional<LayoutOverlay> overlay;
  static const json::Record<LayoutPutBody>& json_record() {
    static const auto r =
        json::record<LayoutPutBody>("LayoutPutBody", json::field("overlay", &LayoutPutBody::overlay).defaulted());
    return r;
  }
};

using Answer = Result<json::Value, api::Failure>;

const std::filesystem::path& root_of(const api::Context& cx) { return cx.state().root; }

// Every refusal of these routes is the object {"error": sentence}.
api::Failure refusal(const api::ApiError& e) {
  return api::Failure(api::Refusal{e.status, json::Object{{"error", e.message}}});
}
Answer answered(Result<json::Value, api::ApiError> r) {
  if (!r) return std::unexpected(refusal(r.error()));
  return std::move(*r);
}

Answer get_layout_route(api::Context& cx, const api::Project& p) {
  auto project = project::get(root_of(cx), p.id);
  if (!project) return std::unexpected(refusal(api::from_text(project.error().message)));
  std::optional<std::string> space = http::query_value(cx.request().query, "space");
  if (space) *space = text::trim(*space);
  if (space && space->empty()) space.reset();
  return answered(api::layout_answer(root_of(cx), *project, space));
}

Answer put_layout_route(api::Context& cx, const api::Project& p, const LayoutPutBody& body) {
  return answered(api::save_layout_overlay(
      root_of(cx), p.id, "layout_set",
      [&](const project::Project&, const config::ProjectType&) -> Result<std::optional<LayoutOverlay>, api::ApiError> {
        return body.overlay;
      }));
}

Answer patch_layout_route(api::Context& cx, const api::Project& p, const LayoutPatchBody& body) {
  if (body.ops.empty()) return std::unexpected(refusal(api::bad_request("ops is empty — accepted ops: " + op_kinds())));
  return answered(api::save_layout_overlay(
      root_of(cx), p.id, "layout_edit",
      [&](const project::Project& now,
          const config::ProjectType& type) -> Result<std::optional<LayoutOverlay>, api::ApiError> {
        LayoutOverlay overlay = now.layout.value_or(LayoutOverlay{});
        if (auto st = apply_ops(overlay, type, body.ops); !st)
          return std::unexpected(api_error::conflict_if_exists(st.error().message));
        return overlay;
      }));
}

http::Response presets_route(api::Context&) { return layout_presets(); }
http::Response components_route(api::Context&) { return config_components(terminal_profiles::load_catalogue()); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/layout-presets", &presets_route);
  routes.get("/api/config/components", &components_route);
  routes.later("POST", "/api/layout-presets");
  routes.get("/api/projects/:id/layout", &get_layout_route);
  routes.put("/api/projects/:id/layout", &put_layout_route);
  routes.patch("/api/projects/:id/layout", &patch_layout_route);
  routes.later("POST", "/api/projects/:id/layout/preset");
}

}  // namespace rez::layout

REZ_JSON_RECORD(rez::layout::LayoutPutBody);

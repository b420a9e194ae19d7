#include "project/layout/routes.hpp"

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "project/layout/catalogue.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/layout/components.hpp"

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

http::Response presets_route(api::Context&) { return layout_presets(); }
http::Response components_route(api::Context&) { return config_components(terminal_profiles::load_catalogue()); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/layout-presets", &presets_route);
  routes.get("/api/config/components", &components_route);
  routes.later("POST", "/api/layout-presets");
  for (const char* method : {"GET", "PUT", "PATCH"}) routes.later(method, "/api/projects/:id/layout");
  routes.later("POST", "/api/projects/:id/layout/preset");
}

}  // namespace rez::layout

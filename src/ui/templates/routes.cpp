#include "ui/templates/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "project/prd_templates/prd_templates.hpp"

namespace rez::templates {

namespace {

using Answer = Result<json::Value, api::Failure>;

Answer list_prd_templates(api::Context&) {
  auto c = prd_templates::catalogue();
  json::Array rows, warnings;
  for (const auto& t : c.templates) rows.push_back(json::to_value(t));
  for (auto& w : c.warnings) warnings.emplace_back(std::move(w));
  json::Object o;
  o.push_back("templates", std::move(rows));
  o.push_back("userPath", prd_templates::user_file_path().string());
  o.push_back("warnings", std::move(warnings));
  return json::Value(std::move(o));
}

Answer save_prd_template(api::Context&, const prd_templates::PrdTemplate& t) {
  auto saved = prd_templates::save_user_template(t);
  if (!saved) return std::unexpected(api::error_body(saved.error().message));
  return json::Value(json::Object{{"ok", true}, {"template", json::to_value(*saved)}});
}

Answer remove_prd_template(api::Context&, const api::Param<"templateId">& id) {
  if (auto ok = prd_templates::remove_user_template(id.value); !ok)
    return std::unexpected(api::error_body(ok.error().message));
  return json::Value(json::Object{{"ok", true}, {"removed", id.value}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/prd-templates", &list_prd_templates);
  routes.post("/api/prd-templates", &save_prd_template);
  routes.del("/api/prd-templates/:templateId", &remove_prd_template);
  routes.later({"POST /api/projects/:id/branding/seed", "GET /api/templates", "GET /api/templates/:id",
                "POST /api/templates/:id/instantiate", "GET /api/projects/:id/creation",
                "GET /api/templates/:id/features", "POST /api/templates/:id/features", "POST /api/templates/:id/export",
                "GET /api/projects/:id/template", "GET /api/projects/:id/template/patterns",
                "POST /api/projects/:id/template/theme", "POST /api/projects/:id/template/save",
                "GET /api/projects/:id/bindings", "POST /api/projects/:id/bindings"},
               "Templates and UI intelligence");
}

}  // namespace rez::templates

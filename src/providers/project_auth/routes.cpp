/*
 * Answers the HTTP requests that show and change a project's sign-in and that list the recipes a
 * template can take. Each handler first refuses callers that are not the owner, then looks up its
 * project or template, and hands the real work to status, change or recipe_views. Failures leave
 * through error_answer as a sentence, a code and an HTTP status; successes leave through
 * json_answer with 200.
 */
#include "providers/project_auth/routes.hpp"

#include <variant>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "ui/templates/catalogue.hpp"

namespace rez::project_auth {

struct TemplateQuery {
  static constexpr bool kQuery = true;
  // Optional, so a request without the key still reaches the route and gets its own 400 sentence.
  // The trailing underscore is needed because template is a C++ keyword.
  std::optional<std::string> template_;  // key `template`
  static const json::Record<TemplateQuery>& json_record();
};

const json::Record<TemplateQuery>& TemplateQuery::json_record() {
  static const auto r =
      json::record<TemplateQuery>("TemplateQuery", json::field("template", &TemplateQuery::template_));
  return r;
}

namespace {

using ProjectId = api::Param<"id">;

http::Response json_answer(const json::Value& v) { return http::Response::json_text(200, json::write(v)); }

// The owner rule, first on every route: a request the gate admitted for an
// agent or for a remote grant's guest is refused.
Result<void, ProjectAuthError> caller_is_owner(const api::Context& cx) {
  // A call with no seat is neither an agent nor a guest, so it passes false here.
  const auto& seat = cx.call().seat;
  return owner_only(seat && (std::holds_alternative<gate::Agent>(*seat) || std::holds_alternative<gate::Remote>(*seat)));
}

// GET /api/projects/:id/auth
http::Response get_route(api::Context& cx, const ProjectId& id) {
  if (auto ok = caller_is_owner(cx); !ok) return error_answer(ok.error());
  auto project = project::get(cx.state().root, id.value);
  if (!project) return error_answer({project.error().message, "no_such_project", 404});
  return json_answer(status(cx.state().root, project->meta));
}

// POST /api/projects/:id/auth
http::Response change_route(api::Context& cx, const ProjectId& id, const ChangeBody& body) {
  if (auto ok = caller_is_owner(cx); !ok) return error_answer(ok.error());
  // No lookup of the project here: change takes the bare id, and its error brings its own status,
  // such as 404 for an unknown project or 409 for a conflict.
  auto changed = change(cx.state().root, id.value, body);
  if (!changed) return error_answer(changed.error());
  json::Object o;
  o.push_back("auth", std::move(changed->auth));
  o.push_back("applied", json::to_value(changed->applied));
  return json_answer(json::Value(std::move(o)));
}

// GET /api/auth-recipes?template=<id>
http::Response template_recipes_route(api::Context& cx, const TemplateQuery& q) {
  if (auto ok = caller_is_owner(cx); !ok) return error_answer(ok.error());
  if (!q.template_) return error_answer({"name the template: ?template=<id>", "bad_request", 400});
  auto entry = templates::find_template(cx.state().root, *q.template_);
  if (!entry) return error_answer({entry.error().sentence, "no_such_template", 404});
  const auto& tmpl = entry->manifest;
  std::optional<SignIn> current;
  if (tmpl.auth) {
    const auto& a = *tmpl.auth;
    // Filled by position, so the values must stay in the order of SignIn's members. A template
    // without auth leaves current empty.
    current = SignIn{a.provider, a.methods, a.env, a.setup, a.verify, a.recipe, {}, std::nullopt, "template"};
  }
  json::Array recipes;
  // There is no project yet, so the first argument is null and the template alone decides the
  // views.
  for (const auto& v : recipe_views(nullptr, &tmpl, current)) recipes.push_back(json::to_value(v));
  json::Object o;
  o.push_back("template", json::Value(*q.template_));
  o.push_back("current", tmpl.auth ? json::to_value(*tmpl.auth) : json::Value());
  o.push_back("recipes", json::Value(std::move(recipes)));
  return json_answer(json::Value(std::move(o)));
}

}  // namespace

// The status travels as the HTTP status and is not repeated in the body.
http::Response error_answer(const ProjectAuthError& e) {
  json::Object o;
  o.push_back("error", json::Value(e.message));
  o.push_back("code", json::Value(e.code));
  return http::Response::json_text(e.status, json::write(json::Value(std::move(o))));
}

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/auth", &get_route);
  routes.post("/api/projects/:id/auth", &change_route);
  routes.get("/api/auth-recipes", &template_recipes_route);
}

}  // namespace rez::project_auth

REZ_QUERY_RECORD(rez::project_auth::TemplateQuery);

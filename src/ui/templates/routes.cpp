/*
 * Answers the HTTP calls about PRD templates, project templates and the template side of existing
 * projects, and binds the handlers to their paths in router. A typical handler passes the state
 * root and the path id to a function of another module, moves its value out as the answer, or
 * turns its error into an api::Failure, often through refused. Listing templates also brings the
 * builder's list up to date first. Creation and a project's features run are coroutines that wait
 * for work done on another thread, so what that work needs is copied before it starts.
 */
#include "ui/templates/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "project/prd_templates/prd_templates.hpp"
#include "ui/templates/catalogue.hpp"
#include "ui/templates/creation.hpp"
#include "ui/templates/detail.hpp"
#include "ui/templates/project_side.hpp"
#include "project/project/switches.hpp"
#include "project/project_store/project.hpp"
#include "ui/brand_guide/guide.hpp"
#include "ui/brand_guide/seed.hpp"
#include "ui/templates/remote.hpp"
#include "ui/templates/template_error.hpp"
#include "service/paths/spawn.hpp"
#include "service/runtime_threads/threads.hpp"

#include <system_error>

namespace rez::templates {

namespace {

using Answer = Result<json::Value, api::Failure>;

// The status travels inside the TemplateError, so the function that failed decides it and not the
// handler.
api::Failure refused(const TemplateError& e) { return api::error_body(e.status, e.sentence); }
// A bare sentence gets its status from TemplateError::of, then takes the same way out as a full
// error.
api::Failure refused(std::string sentence) { return refused(TemplateError::of(std::move(sentence))); }

// A catalogue with problems is still a successful answer: the usable templates and the warnings go
// out side by side, and warnings is present even when it is empty.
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

// The answer carries the template that save_user_template gave back, not the one that was posted,
// so a client should go on with the returned one.
Answer save_prd_template(api::Context&, const prd_templates::PrdTemplate& t) {
  auto saved = prd_templates::save_user_template(t);
  if (!saved) return std::unexpected(api::error_body(saved.error().message));
  return json::Value(json::Object{{"ok", true}, {"template", json::to_value(*saved)}});
}

// On success the removed id is echoed, so the client can drop that row without asking for the list
// again.
Answer remove_prd_template(api::Context&, const api::Param<"templateId">& id) {
  if (auto ok = prd_templates::remove_user_template(id.value); !ok)
    return std::unexpected(api::error_body(ok.error().message));
  return json::Value(json::Object{{"ok", true}, {"removed", id.value}});
}

// GET /api/templates: the offered list, filtered by surface and stack axes.
Answer get_templates(api::Context& cx) {
  // Kept as pairs because the stack filter and the loop below both read the same query.
  auto pairs = http::query_pairs(cx.request().query);
  // The filter is read before the refresh, so a query it refuses never causes a fetch from the
  // builder.
  auto filter = read_stack_filter(pairs);
  if (!filter) return std::unexpected(refused(filter.error().message));
  std::optional<std::string> surface;
  bool force = false;
  // The last of several equal keys wins: refresh=1&refresh=0 ends with force false. Any refresh
  // value other than "true" or "1" also means false.
  for (const auto& [k, v] : pairs) {
    if (k == "surface") surface = v;
    if (k == "refresh") force = v == "true" || v == "1";
  }
  (void)remote::refresh(force);
  // The failure sentence of the refresh is dropped because a failed fetch must not fail the whole
  // listing; builder_error puts the builder's trouble into the answer further down.
  const auto& root = cx.state().root;
  Catalogue c = load_offered(root);
  json::Array rows;
  for (Template& t : convert(c.entries)) {
    // The test is whether a surface was given, not whether it has text: without the key no
    // template is held back, with it only those that list exactly that surface stay.
    if (surface && std::find(t.surfaces.begin(), t.surfaces.end(), *surface) == t.surfaces.end()) continue;
    if (!matches_stack_filter(t.stack_block, *filter)) continue;
    rows.push_back(json::to_value(t));
  }
  json::Object out;
  out.push_back("templates", std::move(rows));
  out.push_back("userPath", user_templates_folder(root).string());
  // Absent when there is nothing to say; several warnings become one text, parted by "; ".
  if (!c.warnings.empty()) out.push_back("warning", joined(c.warnings, "; "));
  json::Object builder;
  // builder_list hands out a copy, so the lines below read one consistent list even if another
  // request refreshes meanwhile. Without a list, listed is false and fetchedAt is left out.
  auto list = remote::builder_list();
  builder.push_back("listed", list.has_value());
  if (list && !list->fetched_at.empty()) builder.push_back("fetchedAt", list->fetched_at);
  // Asked separately from the list, so an answer can hold both a list and an error.
  if (auto err = remote::builder_error()) builder.push_back("error", *err);
  out.push_back("builder", std::move(builder));
  return json::Value(std::move(out));
}

// GET /api/templates/:id
Answer get_template(api::Context& cx, const api::Param<"id">& id) {
  (void)remote::refresh(false);
  // The refresh above is not forced, so it asks the builder only when a fetch is due, and its
  // failure does not stop the lookup.
  auto e = find_offered(cx.state().root, id.value);
  if (!e) return std::unexpected(refused(e.error()));
  auto d = detail(*e);
  if (!d) return std::unexpected(refused(d.error()));
  return std::move(*d);
}

// POST /api/templates/:id/export
Answer post_export(api::Context& cx, const api::Param<"id">& id) {
  // Export looks the template up with find_template and without a refresh, where get_template uses
  // find_offered after one.
  auto e = find_template(cx.state().root, id.value);
  if (!e) return std::unexpected(refused(e.error()));
  auto out = export_template(*e);
  if (!out) return std::unexpected(refused(out.error()));
  return std::move(*out);
}

// POST /api/templates/:id/instantiate: the creation runs on a thread of its
// own, under the request's run context, and finishes even when the caller
// goes away; it holds no thread of the blocking pool while its installs and
// the features engine run, and this handler holds none while it waits.
api::Async<Answer> post_instantiate(api::Context& cx, const api::Param<"id">& id, const InstantiateBody& body) {
  using Made = Result<json::Value, TemplateError>;
  // The handler and the creation thread each hold a copy of this handle: the thread gives the
  // result, the handler waits for it.
  api::Later<Made> later;
  try {
    // Root, id and body are copied into the closure because the thread may outlive the request,
    // whose references would then dangle. The run and the document format are read in the capture
    // list, thus still on the requesting thread, where they are current. The lambda is mutable so
    // that run can be moved out.
    runtime_threads::start_thread(
        "rez-creation", [later, root = cx.state().root, template_id = id.value, body, run = actor::current_run(),
                         format = actor::doc_format()]() mutable {
          // Puts the captured run and format in force on this thread; it must be made before
          // instantiate and live until it returns.
          paths::detail::CarriedScope scope(std::move(run), format);
          try {
            // A refusal by instantiate is given as a value too; the catch below is for exceptions
            // alone.
            later.give(instantiate(root, template_id, body));
          } catch (const std::exception& e) {
            // The handler waits with the longest possible limit, so an exception has to become an
            // answer here for the caller to learn the reason.
            later.give(std::unexpected(TemplateError::of(std::string("the creation did not finish: ") + e.what())));
          }
        });
  } catch (const std::system_error& e) {
    // Reached when the thread could not be started, in which case nothing would ever give a
    // result; the handler answers at once and does not go on to the wait.
    co_return std::unexpected(refused(std::string("the creation did not finish: no thread could start for it (") +
                                      e.what() + ")"));
  }
  // The result has two layers. The outer one is empty when the wait ended without an answer; the
  // inner one is the creation's own success or TemplateError. Hence made, then *made, then **made,
  // and the outer check must come first.
  auto made = co_await later.wait(std::chrono::milliseconds::max());
  if (!made) co_return std::unexpected(refused("the creation did not finish: it was stopped"));
  if (!*made) co_return std::unexpected(refused(made->error()));
  co_return std::move(**made);
}

// GET /api/projects/:id/creation
Answer get_creation(api::Context&, const api::Param<"id">& id) { return creation_status(id.value); }

// GET /api/templates/:id/features: the features engine's list.
Answer get_features(api::Context& cx, const api::Param<"id">& id) {
  // Same entry point as post_features, with the word "list" and a default body since a GET brings
  // none.
  auto r = run_features(cx.state().root, id.value, "list", TemplateFeaturesBody{});
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

// POST /api/templates/:id/features: the features engine's plan.
Answer post_features(api::Context& cx, const api::Param<"id">& id, const TemplateFeaturesBody& body) {
  // The word "plan" and the posted choices are all that differ from get_features.
  auto r = run_features(cx.state().root, id.value, "plan", body);
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

// GET /api/projects/:id/template
Answer get_project_template(api::Context& cx, const api::Param<"id">& id) {
  // The project is checked before it is read, so an unknown id is refused with the sentence of
  // project_known.
  if (auto known = guide::project_known(cx.state().root, id.value); !known) return std::unexpected(refused(known.error().message));
  auto p = project::get(cx.state().root, id.value);
  if (!p) return std::unexpected(refused(p.error().message));
  return template_state(cx.state().root, p->meta);
}

// POST /api/projects/:id/template/theme: write_theme does the work; its refusal keeps its own
// status.
Answer post_theme(api::Context& cx, const api::Param<"id">& id) {
  auto r = write_theme(cx.state().root, id.value);
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

// POST /api/projects/:id/template/save: makes a template out of the project, as the body describes
// it.
Answer post_save(api::Context& cx, const api::Param<"id">& id, const SaveBody& body) {
  auto r = save_as_template(cx.state().root, id.value, body);
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

// GET /api/projects/:id/bindings: reads the state that post_bindings changes.
Answer get_bindings(api::Context& cx, const api::Param<"id">& id) {
  auto r = bindings_state(cx.state().root, id.value);
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

// POST /api/projects/:id/bindings: the answer is what bind_backends returns, so no second GET is
// made here.
Answer post_bindings(api::Context& cx, const api::Param<"id">& id, const BindBody& body) {
  auto r = bind_backends(cx.state().root, id.value, body);
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

// GET /api/projects/:id/template/patterns
Answer get_patterns(api::Context& cx, const api::Param<"id">& id) {
  // The same two checks as in get_project_template, but the whole project is passed on, not just
  // its meta.
  if (auto known = guide::project_known(cx.state().root, id.value); !known) return std::unexpected(refused(known.error().message));
  auto p = project::get(cx.state().root, id.value);
  if (!p) return std::unexpected(refused(p.error().message));
  auto r = template_patterns(cx.state().root, *p);
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

// POST /api/projects/:id/features: the engine on the blocking pool; this
// handler holds no thread while it runs.
api::Async<Answer> post_project_features(api::Context& cx, const api::Param<"id">& id, const BlocksArgs& body) {
  // Copies, because the work runs on a pool thread and should hold values of its own, not
  // references into the request.
  auto root = cx.state().root;
  std::string project = id.value;
  auto ran = co_await api::on_pool([root, project, body] { return run_project_features(root, project, body); });
  // Two kinds of failure again: the outer one says the pool run itself broke off and is a 500, the
  // inner one is a refusal by run_project_features with the status it chose.
  if (!ran) co_return std::unexpected(api::error_body(500, "the features run did not finish: " + ran.error()));
  if (!*ran) co_return std::unexpected(refused(ran->error()));
  co_return std::move(**ran);
}

// The posted body: source names the built-in theme to take over.
struct SeedBrandingBody {
  std::string source;
  static const json::Record<SeedBrandingBody>& json_record() {
    // Built on the first call and shared afterwards; initialising a local static is thread-safe in
    // C++.
    static const auto r = json::record<SeedBrandingBody>("SeedBrandingBody", json::field("source", &SeedBrandingBody::source));
    return r;
  }
};

// POST /api/projects/:id/branding/seed: a built-in theme's palette and
// typefaces over the project's own branding.
Answer post_seed(api::Context& cx, const api::Param<"id">& id, const SeedBrandingBody& body) {
  // Looked up before the project is touched, so an unknown source is a 400 whether or not the
  // project exists. A null pointer means no such theme.
  const auto* theme = brand_seed::seed_theme(body.source);
  if (!theme) return std::unexpected(api::error_body(400, brand_seed::unknown_seed(body.source)));
  const auto& root = cx.state().root;
  if (auto known = guide::project_known(root, id.value); !known)
    return std::unexpected(api::error_body(known.error().message));
  auto p = project::get(root, id.value);
  if (!p) return std::unexpected(api::error_body(p.error().message));
  // A project without branding starts from an empty one, so apply_seed has something to work on in
  // either case.
  const project::Branding next = brand_seed::apply_seed(p->branding.value_or(project::Branding{}), *theme);
  if (auto ok = project::set_branding(root, id.value, next); !ok)
    return std::unexpected(api::error_body(ok.error().message));
  // The counts are taken from the branding just stored, not from the theme: a resulting palette of
  // five entries answers swatches 5.
  return json::Value(json::Object{{"ok", true},
                                  {"source", body.source},
                                  {"swatches", std::uint64_t(next.palette.size())},
                                  {"fonts", std::uint64_t(next.fonts.size())}});
}

}  // namespace

// The name inside a handler's Param has to equal the one after the colon in its path: "templateId"
// for the PRD removal, "id" for the others. Rename both together. Paths that appear twice differ
// by method, as with the GET and POST of bindings.
void router(api::Routes& routes) {
  routes.get("/api/prd-templates", &list_prd_templates);
  routes.post("/api/prd-templates", &save_prd_template);
  routes.del("/api/prd-templates/:templateId", &remove_prd_template);
  routes.get("/api/templates", &get_templates);
  routes.get("/api/templates/:id", &get_template);
  routes.post("/api/templates/:id/instantiate", &post_instantiate);
  routes.get("/api/projects/:id/creation", &get_creation);
  routes.post("/api/templates/:id/export", &post_export);
  routes.get("/api/projects/:id/template", &get_project_template);
  routes.post("/api/projects/:id/template/theme", &post_theme);
  routes.post("/api/projects/:id/template/save", &post_save);
  routes.get("/api/projects/:id/bindings", &get_bindings);
  routes.post("/api/projects/:id/bindings", &post_bindings);
  routes.get("/api/templates/:id/features", &get_features);
  routes.post("/api/templates/:id/features", &post_features);
  routes.post("/api/projects/:id/features", &post_project_features);
  routes.post("/api/projects/:id/branding/seed", &post_seed);
  routes.get("/api/projects/:id/template/patterns", &get_patterns);
}

}  // namespace rez::templates

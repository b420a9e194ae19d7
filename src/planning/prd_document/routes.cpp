/*
 * Serves a project's PRD as composed JSON, as lint findings, as a freshly seeded draft with its
 * prompt, and as an export file. The read and lint routes share load_prd_and_tasks and derive
 * everything from the sections and tasks it returns. Generation picks a template, seeds the
 * project's files, then reloads scope and brainstorm to build the prompt, and logs the run in the
 * changelog. Export needs no tasks and loads the PRD itself. Failures from the loaders pass
 * through prd_error, which turns their sentence into an HTTP status.
 */
#include "planning/prd_document/routes.hpp"

#include <map>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/doc_format/doc_format.hpp"
#include "control/state/state.hpp"
#include "planning/prd_document/queries.hpp"
#include "planning/prd_export/prd_export.hpp"
#include "planning/process_status/process.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/collections/views.hpp"
#include "project/config/store.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "project/prd/lint.hpp"
#include "project/prd_templates/seed.hpp"
#include "project/project_store/project.hpp"

namespace rez::prd_document {

namespace {

using Reply = Result<json::Value, api::Failure>;
namespace fs = std::filesystem;

// The status is chosen from the wording of the sentence, so rewording a loader's "no such ..."
// message can change the status a client receives.
api::Failure prd_error(const std::string& sentence) {
  constexpr api::StatusRule kRules[] = {{"no such", 404}, {"No such file", 404}};
  return api::error_body(api::status_by(sentence, kRules), sentence);
}

struct PrdAndTasks {
  std::vector<item_file::PrdSection> sections;
  collections::TaskList tasks;
};

// Reading the PRD can go wrong in two ways: the load itself fails, or it succeeds but carries a
// fault. Both end the request, so callers never compose or lint a PRD that was not read properly.
Result<PrdAndTasks, api::Failure> load_prd_and_tasks(const fs::path& root, std::string_view id) {
  auto prd = collections::load_prd(root, id);
  if (!prd) return std::unexpected(prd_error(prd.error()));
  if (prd->fault) return std::unexpected(prd_error(*prd->fault));
  auto tasks = collections::load_tasks_cached(root, id);
  if (!tasks) return std::unexpected(prd_error(tasks.error()));
  return PrdAndTasks{std::move(prd->doc.sections), std::move(*tasks)};
}

// An absent text becomes a JSON null instead of a missing member, so every section row has the
// same keys.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

Reply get_route(api::Context& cx, const api::Project& p) {
  auto loaded = load_prd_and_tasks(cx.state().root, p.id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& sections = loaded->sections;
  // The numbers run parallel to the sections by position: numbers[i] belongs to sections[i], so
  // neither list may be filtered or sorted on its own.
  const std::vector<std::string> numbers = collections::outline_numbers(sections);
  json::Array rows;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    // task_counts gives the total first and the done count second. Swapping the two names would
    // still compile and would silently reverse the roll-up.
    const auto [total, done] = prd::task_counts(*loaded->tasks, s.id);
    json::Array acceptance;
    for (const auto& a : s.acceptance) acceptance.push_back(json::to_value(a));
    json::Object o;
    o.push_back("id", s.id);
    // If there were fewer numbers than sections, the row would get an empty index instead of a
    // read past the end.
    o.push_back("index", i < numbers.size() ? numbers[i] : std::string());
    o.push_back("level", static_cast<std::int64_t>(s.level));
    o.push_back("title", s.title);
    o.push_back("status", s.status);
    o.push_back("body", opt_text(s.body));
    o.push_back("tasks", json::Value(json::Object{{"done", static_cast<std::int64_t>(done)},
                                                  {"total", static_cast<std::int64_t>(total)}}));
    o.push_back("acceptance", json::Value(std::move(acceptance)));
    o.push_back("priority", opt_text(s.priority));
    o.push_back("saysNoTask", prd::says_no_task(s.body));
    rows.push_back(json::Value(std::move(o)));
  }
  const std::uint64_t approved = prd::count_approved(sections);
  // Without the emptiness test a PRD with no sections would count as fully approved, since 0
  // equals 0.
  const bool open = !sections.empty() && approved == sections.size();
  return json::Value(json::Object{
      {"sections", json::Value(std::move(rows))},
      {"gate", json::Value(json::Object{{"open", open},
                                        {"approved", static_cast<std::int64_t>(approved)},
                                        {"total", static_cast<std::int64_t>(sections.size())}})}});
}

Reply lint_route(api::Context& cx, const api::Project& p) {
  auto loaded = load_prd_and_tasks(cx.state().root, p.id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto findings = prd::lint(loaded->sections, *loaded->tasks);
  std::int64_t errors = 0;
  // A sorted map, so byCode lists its codes in the same order whatever order the findings arrive
  // in.
  std::map<std::string, std::int64_t> by_code;
  json::Array rows;
  for (const auto& f : findings) {
    // The comparison adds 1 or 0. Whatever is not "error" is counted as a warning by subtraction
    // at the end: five findings with two errors give error 2, warn 3 and ok false.
    errors += f.severity == "error";
    ++by_code[std::string(f.code)];
    rows.push_back(json::Value(json::Object{{"sectionId", f.section_id},
                                            {"code", std::string(f.code)},
                                            {"severity", std::string(f.severity)},
                                            {"message", f.message}}));
  }
  json::Object codes;
  for (const auto& [code, n] : by_code) codes.push_back(code, n);
  return json::Value(json::Object{
      {"ok", errors == 0},
      {"findings", json::Value(std::move(rows))},
      {"counts", json::Value(json::Object{{"error", errors},
                                          {"warn", static_cast<std::int64_t>(findings.size()) - errors},
                                          {"byCode", json::Value(std::move(codes))}})}});
}

// The order of steps matters: the template is settled and checked before seed runs, so an unknown
// id is refused without creating sections. The prompt comes after seeding because it takes the
// seeding result as an input.
Reply generate_route(api::Context& cx, const api::Project& p) {
  const fs::path& root = cx.state().root;
  const auto& req = cx.request();
  // When no body can be had from the request, an empty one stands in, and the template choice
  // falls through to the saved settings.
  const PrdGenerateBody body =
      json::read_optional_body<PrdGenerateBody>(req.headers.get("content-type"), req.body).value_or(PrdGenerateBody{});
  auto counts = process_status::brainstorm_counts(root, p.id);
  if (!counts) return std::unexpected(prd_error(counts.error().message));
  auto project = project::get(root, p.id);
  if (!project) return std::unexpected(prd_error(project.error().message));
  // The first choice present wins: the request, then the project, then the workspace, then
  // "standard". A workspace configuration that fails to load is passed over and leaves "standard"
  // in place. The chosen id is checked below whatever its source, so a stale saved id is refused
  // just like a mistyped one.
  std::string template_id = "standard";
  if (body.template_id) {
    template_id = *body.template_id;
  } else if (project->meta.prd_template_id) {
    template_id = *project->meta.prd_template_id;
  } else if (auto ws = config::load_workspace(config::store_for(root)); ws && ws->planning.prd_template_id) {
    template_id = *ws->planning.prd_template_id;
  }
  if (auto known = prd_templates::check_id(template_id); !known) return std::unexpected(prd_error(known.error().message));
  const prd_templates::Catalogue catalogue = prd_templates::catalogue();
  // Points into `catalogue`, which must therefore stay alive until the last use of `chosen` in the
  // reply; looping over a temporary catalogue would leave it dangling.
  const prd_templates::PrdTemplate* chosen = nullptr;
  for (const auto& t : catalogue.templates)
    if (t.id == template_id) chosen = &t;
  if (!chosen) return std::unexpected(prd_error("'" + template_id + "' is not a known PRD template"));
  auto seeded = prd_templates::seed(root, p.id, *chosen);
  if (!seeded) return std::unexpected(prd_error(seeded.error().message));
  auto scope = collections::load_scope(root, p.id);
  if (!scope) return std::unexpected(prd_error(scope.error()));
  auto brainstorm = collections::load_brainstorm(root, p.id);
  if (!brainstorm) return std::unexpected(prd_error(brainstorm.error()));
  std::string prompt = prd_templates::first_prompt(project->meta.title, *chosen, scope->doc.cards, project->technology,
                                                   brainstorm->doc.questions, *seeded);
  json::Value args(json::Object{{"template", chosen->id},
                                {"seeded", static_cast<std::int64_t>(seeded->seeded.size())},
                                {"skipped", static_cast<std::int64_t>(seeded->skipped.size())}});
  // A failed append fails the whole request, although the sections have been seeded by then; a
  // repeat would find them present.
  if (auto ok = changelog::append(root, p.id, "prd_generate", args); !ok)
    return std::unexpected(prd_error(ok.error().message));
  json::Array made, skipped;
  for (const auto& s : seeded->seeded) made.push_back(json::Value(json::Object{{"id", s.id}, {"title", s.title}}));
  for (const auto& s : seeded->skipped)
    skipped.push_back(json::Value(json::Object{{"title", s.title}, {"reason", s.reason}}));
  return json::Value(json::Object{
      {"template", json::Value(json::Object{{"id", chosen->id}, {"name", chosen->name}})},
      {"prompt", std::move(prompt)},
      {"seeded", json::Value(std::move(made))},
      {"skippedExisting", json::Value(std::move(skipped))},
      {"brainstorm", json::Value(json::Object{{"resolved", counts->resolved},
                                              {"deferred", counts->deferred},
                                              {"total", counts->total}})}});
}

// Takes the raw id instead of a resolved project so that the format can be judged first: a PDF of
// an unknown project answers 501, not 404.
Reply export_route(api::Context& cx, const PrdExportQuery& q, const api::Param<"id">& id) {
  if (q.format != "md")
    return std::unexpected(api::error_body(
        501, "PRD export only serves 'md' today — '" + q.format +
                 "' needs the Cloudflare Worker + Browser Rendering pipeline analysed in "
                 "roadmap/planned/share-and-pdf-export, which is not built yet."));
  auto p = api::Project::resolve(cx, id.value);
  if (!p) return std::unexpected(p.error());
  const fs::path& root = cx.state().root;
  auto project = project::get(root, p->id);
  if (!project) return std::unexpected(prd_error(project.error().message));
  auto prd = collections::load_prd(root, p->id);
  if (!prd) return std::unexpected(prd_error(prd.error()));
  if (prd->fault) return std::unexpected(prd_error(*prd->fault));
  // Without `as`, Unset is passed on and resolve_for_root decides the form for this project.
  const doc_format::DocFormat asked = q.as ? doc_format::parse_format(*q.as) : doc_format::Unset;
  const bool plain = doc_format::resolve_for_root(root, p->id, asked).format == doc_format::Markdown;
  // One extension drives both the file name and the "format" member, so a request for format=md
  // can be answered with "mdx".
  const std::string_view ext = plain ? "md" : "mdx";
  return json::Value(json::Object{{"filename", prd_export::file_name(project->meta.title, ext)},
                                  {"content", prd_export::render(project->meta.title, prd->doc.sections, plain)},
                                  {"mime", plain ? "text/markdown" : "text/mdx"},
                                  {"format", std::string(ext)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/prd", &get_route);
  routes.get("/api/projects/:id/prd/lint", &lint_route);
  routes.post("/api/projects/:id/prd/generate", &generate_route);
  routes.get("/api/projects/:id/prd/export", &export_route);
}

}  // namespace rez::prd_document

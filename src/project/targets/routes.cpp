/*
 * Answers HTTP requests about a project's targets: the resolved view, one change, the whole file
 * replaced, the candidates for a command, and the schema. The project routes go through
 * resolve_checkout, which turns the project id and an optional worktree into a project and a root,
 * or into the failure to answer with. The two writing routes read their body first, then resolve,
 * migrate and write, and end in view_of, so the caller sees the state after its own change. Errors
 * from lower layers arrive as sentences, and by_text, refuse and passed_on give them a status and
 * a body.
 */
#include "project/targets/routes.hpp"

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/record_other_keys.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "project/application/application.hpp"
#include "project/application/sources.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "project/targets/change.hpp"
#include "project/targets/view.hpp"
#include "repo/worktrees/registry.hpp"
#include "control/errors/errors.hpp"

namespace rez::targets_routes {

namespace fs = std::filesystem;

const json::Record<TargetsQuery>& TargetsQuery::json_record() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r = json::record<TargetsQuery>("TargetsQuery", json::field("worktree", &TargetsQuery::worktree),
                                                   json::field("app", &TargetsQuery::app));
  return r;
}

const json::Record<CandidatesQuery>& CandidatesQuery::json_record() {
  // The key in the query is 'for', a C++ keyword, which is why the member has a different name.
  static const auto r = json::record<CandidatesQuery>(
      "CandidatesQuery", json::field("for", &CandidatesQuery::for_command), json::field("app", &CandidatesQuery::app),
      json::field("worktree", &CandidatesQuery::worktree));
  return r;
}

// A change of the targets (PATCH) or the whole targets file (PUT): the
// worktree whose targets it is about, and every other key as it came, read
// further by the route. An object only.
template <const char* Name>
struct WorktreeBody {
  std::optional<std::string> worktree;
  // Because unknown keys land here, a misspelt one passes this record and is refused only when the
  // route reads the rest as a Patch or a TargetsFile. That refusal is a 400, while a worktree of
  // the wrong type fails in the record itself.
  json::Object rest;
  static const json::Record<WorktreeBody>& json_record() {
    static const auto r = json::record<WorktreeBody>(
        Name, json::field("worktree", &WorktreeBody::worktree).defaulted(), json::other_keys(&WorktreeBody::rest));
    return r;
  }
};
// A string literal cannot be a template argument but a named constant array can. The names reach
// callers in messages such as 'expected struct PatchBody'.
inline constexpr char kPatchBody[] = "PatchBody", kPutBody[] = "PutBody";
using PatchBody = WorktreeBody<kPatchBody>;
using PutBody = WorktreeBody<kPutBody>;

namespace {

using Answer = Result<json::Value, api::Failure>;

// An object body is passed on as it is; any other JSON is written out as text and handed to
// error_body.
api::Failure failure(const Refused& r) {
  if (r.body.is_object()) return api::Failure(api::Refusal{r.status, r.body.as_object()});
  return api::error_body(r.status, json::write(r.body));
}
// Takes only the body from by_text and replaces the status, so the caller's choice holds whatever
// the sentence says.
api::Failure refuse(std::uint16_t status, const std::string& sentence) {
  Refused r = by_text(sentence);
  r.status = status;
  return failure(r);
}
// For errors from lower layers: the status is the one by_text reads from the wording, so a
// sentence with 'no such' in it becomes a 404.
api::Failure passed_on(const std::string& sentence) { return failure(by_text(sentence)); }

const fs::path& root_of(const api::Context& cx) { return cx.state().root; }

// Holds both parts by value, so a route can go on using them after resolve_checkout has returned.
struct Checkout {
  project::Project project;
  resolve::Root root;
};

// The project and the folder its targets are read in: the worktree the
// caller names, else the worktree the project is viewed in, else the
// project's own root.
Result<Checkout, api::Failure> resolve_checkout(const api::Context& cx, const std::optional<std::string>& worktree,
                                                const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  // The lookup can fail, or succeed and answer no. The first passes its own sentence on; the
  // second is always a 404 that names the id.
  auto there = project::exists(root_of(cx), id);
  if (!there) return std::unexpected(passed_on(there.error().message));
  if (!*there) return std::unexpected(refuse(404, "no such project: " + id));
  auto p = project::get(root_of(cx), id);
  if (!p) return std::unexpected(passed_on(p.error().message));
  // Only the presence of the worktree is tested, so an empty string still counts as a named
  // worktree and keeps the selected one from being used.
  auto choice = resolve::WorktreeChoice::none();
  if (worktree)
    choice = resolve::WorktreeChoice::named(*worktree);
  else if (auto selected = cx.state().worktrees->selected(id))
    choice = resolve::WorktreeChoice::selected(*selected);
  auto root = resolve::target_working_dir(p->meta, choice);
  if (!root) return std::unexpected(refuse(400, root.error().message));
  return Checkout{std::move(*p), std::move(*root)};
}

Answer view_of(const api::Context& cx, const std::optional<std::string>& worktree, const std::optional<std::string>& app,
               const api::Param<"id">& path_id) {
  auto co = resolve_checkout(cx, worktree, path_id);
  if (!co) return std::unexpected(co.error());
  const auto t = resolve::resolve_targets(co->project.meta, co->root);
  // Asked of the resolved targets rather than of the file, so an application that was only
  // inferred can be named too.
  if (app && !t.find(*app)) return std::unexpected(refuse(404, targets::unknown_app_error(t, *app)));
  json::Value v = targets::view(t, co->project.meta.targets.value_or(targets::Local{}), app);
  // The offers are an addition: when there are none to be had, the view is answered as it stands.
  if (auto offered = targets::offered_commands(root_of(cx), co->project.meta)) targets::add_offered(v, *offered);
  // A member of an application of projects names it; a list that does not
  // load leaves the member out.
  if (auto metas = projects::list_meta(root_of(cx)))
    if (auto m = application::membership(*metas, co->project.meta.id)) {
      // Stays null when no project in the list has the application's id.
      json::Value title;
      for (const auto& other : *metas)
        if (other.id == m->application_id) title = other.title;
      json::Array sources;
      for (const auto& s : application::effective_sources(*metas, m->application_id)) sources.push_back(json::to_value(s));
      v.as_object().push_back("application",
                              json::Object{{"id", m->application_id}, {"title", std::move(title)}, {"sources", std::move(sources)}});
    }
  return v;
}

Answer schema_route(api::Context&) { return targets::schema(); }

Answer get_route(api::Context& cx, const TargetsQuery& q, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  const auto& worktree = q.worktree;
  const auto& app = q.app;
  // Only a read by the window may move old settings over; a read by another caller leaves the
  // project as it was.
  if (actor::caller_is_window()) {
    // A failed lookup or an unknown project is not reported here, because view_of looks again and
    // answers with the failure.
    auto there = project::exists(root_of(cx), id);
    if (there && *there)
      if (auto m = targets::migrate(root_of(cx), id); !m) return std::unexpected(passed_on(m.error().message));
  }
  // Has to follow the migration, so that the first read already shows what was moved.
  return view_of(cx, worktree, app, path_id);
}

Answer candidates_route(api::Context& cx, const CandidatesQuery& q, const api::Param<"id">& path_id) {
  const auto& what = q.for_command;
  // A value of spaces counts as missing and gets the same sentence as no value.
  if (!what || text::trim(*what).empty())
    return std::unexpected(refuse(400, "name the command: ?for=<run|build|test|lint|typecheck|style>"));
  auto co = resolve_checkout(cx, q.worktree, path_id);
  if (!co) return std::unexpected(co.error());
  const auto t = resolve::resolve_targets(co->project.meta, co->root);
  auto d = targets::detect_for_command(t, text::trim(*what), q.app);
  // The status hangs on the wording: a message that starts with 'no application' gives 404, and
  // others, such as one for the unknown command dev, give 400.
  if (!d) return std::unexpected(refuse(d.error().message.starts_with("no application") ? 404 : 400, d.error().message));
  return std::move(*d);
}

Answer patch_route(api::Context& cx, const PatchBody& body, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  // The rest no longer holds the worktree, so the Patch reader sees only its own keys. It runs
  // before the project is looked up, so an unreadable change is a 400 even for an unknown project.
  auto patch = json::from_value<targets::Patch>(json::Value(body.rest));
  if (!patch) return std::unexpected(refuse(400, "the change is not one Rez reads: " + patch.error().detail()));
  auto co = resolve_checkout(cx, body.worktree, path_id);
  if (!co) return std::unexpected(co.error());
  // Placed after the body and the checkout are accepted, so a request refused for either does not
  // set off a migration.
  if (auto m = targets::migrate(root_of(cx), id); !m) return std::unexpected(passed_on(m.error().message));
  auto done = targets::set(root_of(cx), id, co->root, *patch);
  if (!done) {
    const std::string& e = done.error().message;
    return std::unexpected(refuse(e.find("no such project") != std::string::npos ? 404 : 400, e));
  }
  // Read again after the change and without an application filter, so the answer shows all the
  // project's applications.
  auto v = view_of(cx, body.worktree, std::nullopt, path_id);
  if (!v) return std::unexpected(v.error());
  json::Array changes;
  for (auto& c : done->changes) changes.push_back(std::move(c));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("changes", std::move(changes));
  // Null when the change reports no file written.
  o.push_back("wrote", done->wrote ? json::Value(done->wrote->string()) : json::Value());
  o.push_back("targets", std::move(*v));
  return json::Value(std::move(o));
}

Answer put_route(api::Context& cx, const PutBody& body, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  const std::string what = std::string(targets::kFileRel) + " is not one Rez reads: ";
  auto file = json::from_value<targets::TargetsFile>(json::Value(body.rest));
  if (!file) return std::unexpected(refuse(400, what + file.error().detail()));
  auto co = resolve_checkout(cx, body.worktree, path_id);
  if (!co) return std::unexpected(co.error());
  if (auto m = targets::migrate(root_of(cx), id); !m) return std::unexpected(passed_on(m.error().message));
  // The file's own rules, such as the form of an id, are applied from here on; the read above
  // settles only the shape.
  auto wrote = targets::write_whole(root_of(cx), id, co->root.folder, *file);
  if (!wrote) return std::unexpected(refuse(400, wrote.error().message));
  auto v = view_of(cx, body.worktree, std::nullopt, path_id);
  if (!v) return std::unexpected(v.error());
  json::Object o;
  o.push_back("ok", true);
  o.push_back("wrote", wrote->string());
  o.push_back("targets", std::move(*v));
  return json::Value(std::move(o));
}

}  // namespace

// Uses the API's own mapping from sentence to failure and copies out its status and body, so these
// routes answer as the others do for the same wording.
Refused by_text(const std::string& sentence) {
  api::Refusal r = api::refusal_of(api::from_text(sentence));
  return Refused{r.status, json::Value(std::move(r.body))};
}

void router(api::Routes& routes) {
  routes.get("/api/targets/schema", &schema_route);
  routes.get("/api/projects/:id/targets", &get_route);
  routes.patch("/api/projects/:id/targets", &patch_route);
  routes.put("/api/projects/:id/targets", &put_route);
  routes.get("/api/projects/:id/targets/candidates", &candidates_route);
}

}  // namespace rez::targets_routes

REZ_QUERY_RECORD(rez::targets_routes::TargetsQuery);
REZ_QUERY_RECORD(rez::targets_routes::CandidatesQuery);

// Both types are missing from the header. records_test.cpp reaches them by name and keeps this
// file linked by taking the address of router.
REZ_JSON_RECORD(rez::targets_routes::PatchBody);
REZ_JSON_RECORD(rez::targets_routes::PutBody);

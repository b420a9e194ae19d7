/*
 * Serves the HTTP API for applications over the stored project records: listing them, changing
 * marks, members and linked sources, and reading lines from their source files. Handlers load a
 * snapshot of the project metas, and those that act on an application turn the project id in the
 * path into an application id through application_for, so a member's id works as well as the
 * application's own. Changes go to the application store, and the handler then loads the metas
 * again so that its answer shows what was saved. Store errors come back as sentences, which
 * from_text turns into a status and body. router() binds it all and adds the graph and scan
 * routes.
 */
#include "panels/application_routes/routes.hpp"

#include <variant>

#include "governance/agent_grants/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "project/application/application.hpp"
#include "project/application/source_change.hpp"
#include "project/application/sources.hpp"
#include "panels/application_routes/graph.hpp"
#include "panels/application_routes/scan.hpp"
#include "panels/application_routes/source_view.hpp"
#include "project/locks/locks.hpp"
#include "project/projects/projects.hpp"
#include "repo/github/github.hpp"
#include "control/errors/errors.hpp"

namespace rez::application_routes {

namespace fs = std::filesystem;

namespace {

using Answer = Result<json::Value, api::Failure>;
using Metas = std::vector<project::Meta>;

// A sentence from the store: 409 when another writer held the project's
// lock past the wait (nothing was written: sending it again may pass), 404
// when it says "no such" or "No such file", else 400; a sentence that is
// itself a JSON object is the body.
api::Failure from_text(const std::string& sentence) {
  // The lock refusal is tested first, so its sentence gets 409 whatever status its wording would
  // earn from status_by.
  const std::uint16_t status = locks::is_refusal(sentence) ? 409 : api::status_by(sentence, api::kMissingThing);
  return api::refusal_of(api::ApiError{status, sentence});
}
// {"error": sentence} with the status.
api::Failure refuse(std::uint16_t status, std::string sentence) { return api::error_body(status, std::move(sentence)); }

const fs::path& root_of(const api::Context& cx) { return cx.state().root; }

// Gives a snapshot: a handler that writes must call this again, because the vector it already
// holds does not show the change.
Result<Metas, api::Failure> load(const api::Context& cx) {
  auto metas = projects::list_meta(root_of(cx));
  if (!metas) return std::unexpected(from_text(metas.error().message));
  return std::move(*metas);
}

// Gives a grant only when it is held to named projects. No seat, a seat that is not an agent's,
// and a grant listing "*" give nullopt, which visible_applications and put_application take as no
// limit.
std::optional<agent_grants::AgentGrant> held_grant(const api::Context& cx) {
  const auto& seat = cx.call().seat;
  if (!seat) return std::nullopt;
  const auto* agent = std::get_if<gate::Agent>(&*seat);
  if (!agent) return std::nullopt;
  auto g = agent_grants::find_grant(agent->grant_id);
  if (!g) return std::nullopt;
  // One "*" anywhere in the list is enough, so a grant for {"c", "*"} counts as not held.
  for (const auto& p : g->projects)
    if (p == "*") return std::nullopt;
  return g;
}

// With a held grant, keeps just the applications the grant reaches, so an agent held to member c
// still sees app. With nullopt the whole list goes out.
json::Value visible_applications(std::span<const project::Meta> metas,
                                 const std::optional<agent_grants::AgentGrant>& held) {
  json::Array out;
  for (const auto& s : application::list(metas))
    if (!held || grant_reaches_application(*held, metas, s.id)) out.push_back(json::to_value(s));
  return json::Value(std::move(out));
}

// Lets a route addressed by any member act on the whole application: with c nested below app, the
// id "c" gives "app". An unknown project and a known project outside every application are both
// 404, with different sentences.
Result<std::string, api::Failure> application_for(std::span<const project::Meta> metas, std::string_view id) {
  bool found = false;
  // Existence is settled before membership, so a mistyped id is told "no such project" and not
  // advised to mark it as an application.
  for (const auto& m : metas) found = found || m.id == id;
  if (!found) return std::unexpected(refuse(404, "no such project: " + std::string(id)));
  auto m = application::membership(metas, id);
  if (!m)
    return std::unexpected(refuse(
        404, "no such application: '" + std::string(id) +
                 "' is not part of an application (mark it, or a project above it, as an application first: "
                 "rez_application_set {enabled: true}, or PUT /api/projects/:id/application)"));
  return m->application_id;
}

// Works from the metas it is handed, so after a write the caller must pass a reloaded snapshot.
// The list holds the folders of the application's projects as well as the linked sources.
json::Value sources_json(std::span<const project::Meta> metas, std::string_view application_id) {
  json::Array out;
  for (const auto& s : application::effective_sources(metas, application_id)) out.push_back(json::to_value(s));
  return json::Value(std::move(out));
}

// Extends the object from placement(). When its "root" is not a string, the project is in no
// application and members, sources and scan are left out.
json::Value application_view(std::span<const project::Meta> metas, std::string_view id) {
  json::Value v = application::placement(metas, id);
  const json::Value* root = v.as_object().find("root");
  if (root && root->is_string()) {
    // Copied out because root points inside v, and the pushes below may move v's entries.
    const std::string app = root->as_string();
    json::Array members;
    for (auto& m : application::members(metas, app)) members.push_back(std::move(m));
    // Stays null unless the root project's own record carries an application mark.
    json::Value scan;
    for (const auto& m : metas)
      if (m.id == app && m.application) scan = json::to_value(m.application->scan);
    v.as_object().push_back("members", json::Value(std::move(members)));
    v.as_object().push_back("sources", sources_json(metas, app));
    v.as_object().push_back("scan", std::move(scan));
  }
  return v;
}

// The answer shared by the handlers that change a mark or a member.
json::Value ok_with_applications(json::Value applications) {
  json::Object o;
  o.push_back("ok", true);
  o.push_back("applications", std::move(applications));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------- bodies

struct ScanPatchBody {
  // Kept as plain text here; a value outside the allowed ones, such as 'Light', is refused later
  // by application::set with its own sentence.
  std::optional<std::string> mode;
  // Read from the key "auto"; the member needs another name because auto is a C++ keyword.
  std::optional<bool> auto_scan;
  static const json::Record<ScanPatchBody>& json_record() {
    static const auto r = json::record<ScanPatchBody>("ScanPatch", json::field("mode", &ScanPatchBody::mode),
                                                      json::field("auto", &ScanPatchBody::auto_scan));
    return r;
  }
};
// Decoded by hand in put_application, and without the deny_unknown that the two bodies below ask
// for.
struct PatchBody {
  std::optional<bool> enabled;
  std::optional<ScanPatchBody> scan;
  // A Patch and not an optional because three states matter: the key absent, null, or an
  // application id.
  json::Patch<std::string> member_of;
  std::optional<bool> excluded;
  static const json::Record<PatchBody>& json_record() {
    static const auto r = json::record<PatchBody>(
        "Patch", json::field("enabled", &PatchBody::enabled), json::field("scan", &PatchBody::scan),
        json::field("memberOf", &PatchBody::member_of), json::field("excluded", &PatchBody::excluded));
    return r;
  }
};
// The project id is required and other keys are refused while decoding, so add_member starts with
// a body that fits.
struct MemberBody {
  std::string project_id;
  static const json::Record<MemberBody>& json_record() {
    static const auto r =
        json::record<MemberBody>("MemberBody", json::field("projectId", &MemberBody::project_id)).deny_unknown();
    return r;
  }
};
// path belongs to kind "folder" and fullName to kind "github". Both are optional here so that
// add_source can answer a missing one with its own sentence; an unknown key is refused earlier,
// with 422.
struct SourceBody {
  std::string kind;
  std::optional<std::string> path;
  std::optional<std::string> full_name;
  std::optional<std::string> label;
  // Absent counts as false in add_source.
  std::optional<bool> make_application;
  static const json::Record<SourceBody>& json_record() {
    static const auto r =
        json::record<SourceBody>("SourceBody", json::field("kind", &SourceBody::kind),
                                 json::field("path", &SourceBody::path), json::field("fullName", &SourceBody::full_name),
                                 json::field("label", &SourceBody::label),
                                 json::field("makeApplication", &SourceBody::make_application))
            .deny_unknown();
    return r;
  }
};

// ---------------------------------------------------------------- handlers

Answer list_applications(api::Context& cx) {
  const auto held = held_grant(cx);
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  json::Object o;
  o.push_back("applications", visible_applications(*metas, held));
  return json::Value(std::move(o));
}

// Does not go through application_for, since a project outside every application is a normal
// answer here and not a 404. An unknown id is still refused.
Answer get_application(api::Context& cx, const api::Param<"id">& id) {
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  bool found = false;
  for (const auto& m : *metas) found = found || m.id == id.value;
  if (!found) return std::unexpected(refuse(404, "no such project: " + id.value));
  json::Value v = application_view(*metas, id.value);
  // Addable projects are listed just for the application itself. Asked about member c of app, the
  // membership's id "app" differs from "c", so addable stays null.
  const auto m = application::membership(*metas, id.value);
  json::Value addable;
  if (m && m->application_id == id.value) {
    json::Array a;
    for (auto& p : application::addable(*metas, id.value)) a.push_back(std::move(p));
    addable = json::Value(std::move(a));
  }
  v.as_object().push_back("addable", std::move(addable));
  return v;
}

// Takes the raw request and not a decoded body, so that broken JSON and a wrong shape both answer
// 400 with the expected shape in front of the detail.
Answer put_application(api::Context& cx, const api::Param<"id">& id) {
  const std::string shape =
      "the application patch is {enabled?, scan?: {mode?, auto?}, memberOf?: <application id>|null, excluded?}: ";
  auto value = json::parse(cx.request().body);
  if (!value) return std::unexpected(refuse(400, shape + value.error().text()));
  auto body = json::from_value<PatchBody>(*value);
  if (!body) return std::unexpected(refuse(400, shape + body.error().detail()));
  application::Patch patch;
  patch.enabled = body->enabled;
  // Both inner fields pass on as optionals, so a scan patch with just a mode leaves auto unset.
  if (body->scan) patch.scan = application::ScanPatch{body->scan->mode, body->scan->auto_scan};
  patch.member_of = body->member_of;
  patch.excluded = body->excluded;
  const auto held = held_grant(cx);
  // A held agent may join a project just to an application its grant reaches. This runs before
  // application::set, so a 403 leaves nothing written.
  if (held && patch.member_of.is_set()) {
    auto metas = load(cx);
    if (!metas) return std::unexpected(metas.error());
    if (!grant_reaches_application(*held, *metas, patch.member_of.value()))
      return std::unexpected(refuse(403, "this agent is held to the projects " + text::join(held->projects, ", ") +
                                             "; application '" + patch.member_of.value() +
                                             "' has none of them, so it cannot join it from here (ask the owner, or "
                                             "mint a wider grant)"));
  }
  if (auto done = application::set(root_of(cx), id.value, patch); !done)
    return std::unexpected(from_text(done.error().message));
  // Loaded after the write; the metas read for the grant check above are older than the change.
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  return ok_with_applications(visible_applications(*metas, held));
}

// id may name any project of the application: posting lone through c adds it to app, because the
// write uses the resolved *app.
Answer add_member(api::Context& cx, const MemberBody& body, const api::Param<"id">& id) {
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  auto app = application_for(*metas, id.value);
  if (!app) return std::unexpected(app.error());
  if (auto done = application::add_member(root_of(cx), *app, body.project_id); !done)
    return std::unexpected(from_text(done.error().message));
  auto again = load(cx);
  if (!again) return std::unexpected(again.error());
  return ok_with_applications(visible_applications(*again, std::nullopt));
}

// id selects the application and pid the project to take out, so the two may differ or name the
// same project; the store decides whether pid may leave.
Answer remove_member(api::Context& cx, const api::Param<"id">& id, const api::Param<"pid">& pid) {
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  auto app = application_for(*metas, id.value);
  if (!app) return std::unexpected(app.error());
  if (auto done = application::remove_member(root_of(cx), *app, pid.value); !done)
    return std::unexpected(from_text(done.error().message));
  auto again = load(cx);
  if (!again) return std::unexpected(again.error());
  return ok_with_applications(visible_applications(*again, std::nullopt));
}

// Returns applicationId too, so a caller that asked through a member learns which application owns
// the list.
Answer list_sources(api::Context& cx, const api::Param<"id">& id) {
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  auto app = application_for(*metas, id.value);
  if (!app) return std::unexpected(app.error());
  json::Object o;
  o.push_back("applicationId", *app);
  o.push_back("sources", sources_json(*metas, *app));
  return json::Value(std::move(o));
}

// Returns a whole response and not an Answer because the status varies: 202 when a clone job was
// started, 200 otherwise. The body is checked before the project is looked up, so a bad kind is
// 400 even for an unknown project.
Result<http::Response, api::Failure> add_source(api::Context& cx, const SourceBody& body, const api::Param<"id">& id) {
  if (body.kind != "folder" && body.kind != "github")
    return std::unexpected(refuse(400, "source kind '" + body.kind + "' must be 'folder' or 'github'"));
  application::NewSource src;
  // Just the GitHub branch sets src.kind. The folder branch keeps the default, which the later
  // test on src.kind takes as a folder. An absent path goes in as empty text and gets the check's
  // own sentence.
  if (body.kind == "folder") {
    auto folder = application::check_folder_source(body.path.value_or(""));
    if (!folder) return std::unexpected(refuse(400, folder.error().message));
    src.path = std::move(*folder);
  } else {
    // Trimmed so that " o/r " is checked, stored and cloned as "o/r".
    const std::string name(text::trim(body.full_name.value_or("")));
    if (!application::check_full_name(name))
      return std::unexpected(refuse(400, "'" + name + "' does not look like an owner/repo full name"));
    src.kind = project::SourceKind::Github;
    src.full_name = name;
  }
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  auto app = application_for(*metas, id.value);
  // Without makeApplication the 404 stands. With it, the project named in the path becomes the
  // application, marked first because the source is filed under an application.
  if (!app) {
    if (!body.make_application.value_or(false)) return std::unexpected(app.error());
    application::Patch mark;
    mark.enabled = true;
    if (auto done = application::set(root_of(cx), id.value, mark); !done)
      return std::unexpected(from_text(done.error().message));
    app = id.value;
  }
  // A label of spaces only is dropped, but a kept one is stored as sent: " x " keeps its spaces.
  if (body.label && !text::trim(*body.label).empty()) src.label = body.label;
  json::Object o;
  o.push_back("ok", true);
  o.push_back("applicationId", *app);
  if (src.kind == project::SourceKind::Github) {
    // Looked up first so that linking the same repository again starts no second clone and answers
    // with the stored source.
    auto existing = application::find_github_source(root_of(cx), *app, *src.full_name);
    if (!existing) return std::unexpected(from_text(existing.error().message));
    if (!*existing) {
      // Must come before the clone: the job writes to disk, and a refusal after it started would
      // leave a folder that no source names.
      if (auto room = application::check_source_room(root_of(cx), *app); !room)
        return std::unexpected(from_text(room.error().message));
      auto job = github::start_clone_import(root_of(cx), *src.full_name);
      if (!job) return std::unexpected(from_text(job.error().message));
      // The destination and job id are known only once the job has started, so the source is
      // stored after it and may point at a clone still running.
      src.path = job->dest.string();
      src.job_id = job->job_id;
      auto stored = application::add_source(root_of(cx), *app, src);
      if (!stored) return std::unexpected(from_text(stored.error().message));
      o.push_back("source", json::to_value(*stored));
      o.push_back("jobId", job->job_id);
    } else {
      // Two dereferences: one for the Result, one for the optional inside it.
      o.push_back("source", json::to_value(**existing));
      o.push_back("jobId", json::Value());
      o.push_back("existing", true);
    }
  } else {
    auto stored = application::add_source(root_of(cx), *app, src);
    if (!stored) return std::unexpected(from_text(stored.error().message));
    o.push_back("source", json::to_value(*stored));
    o.push_back("jobId", json::Value());
  }
  auto again = load(cx);
  if (!again) return std::unexpected(again.error());
  o.push_back("sources", sources_json(*again, *app));
  // Each branch above pushes jobId, null when no clone was started, so find() has an entry here.
  // It must be read before o is moved into the response.
  const bool started = !o.find("jobId")->is_null();
  return http::Response::json_text(started ? 202 : 200, json::write(json::Value(std::move(o))));
}

// Drops the link from the application's record and answers with the sources that remain; an id
// that is not linked becomes a 404 through from_text.
Answer remove_source(api::Context& cx, const api::Param<"id">& id, const api::Param<"sid">& sid) {
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  auto app = application_for(*metas, id.value);
  if (!app) return std::unexpected(app.error());
  if (auto done = application::remove_source(root_of(cx), *app, sid.value); !done)
    return std::unexpected(from_text(done.error().message));
  auto again = load(cx);
  if (!again) return std::unexpected(again.error());
  json::Object o;
  o.push_back("ok", true);
  o.push_back("applicationId", *app);
  o.push_back("sources", sources_json(*again, *app));
  return json::Value(std::move(o));
}

// The query is decoded before this runs, and source_lines picks the file and the window. Its
// sentences go through from_text, so "no such file" is 404 and a refused path 400.
Answer get_source(api::Context& cx, const SourceQuery& query, const api::Param<"id">& id) {
  auto metas = load(cx);
  if (!metas) return std::unexpected(metas.error());
  auto app = application_for(*metas, id.value);
  if (!app) return std::unexpected(app.error());
  const auto sources = application::effective_sources(*metas, *app);
  auto lines = source_lines(sources, query);
  if (!lines) return std::unexpected(from_text(lines.error().message));
  return std::move(*lines);
}

}  // namespace

// Stops at the first project covered. A grant with an empty project list covers none, so it
// reaches nothing.
bool grant_reaches_application(const agent_grants::AgentGrant& grant, std::span<const project::Meta> metas,
                               std::string_view application_id) {
  // Tried first, so a grant naming the application's own project needs no walk over the members.
  if (agent_grants::covers_project(grant, application_id)) return true;
  for (const auto& m : application::members(metas, application_id))
    if (agent_grants::covers_project(grant, m)) return true;
  return false;
}

// The names after the colons match the Param tags in the handlers' signatures ("id", "pid",
// "sid"); rename both together. ".../sources" handles the links, ".../source" reads lines of a
// file.
void router(api::Routes& routes) {
  routes.get("/api/applications", &list_applications);
  routes.get("/api/projects/:id/application", &get_application);
  routes.put("/api/projects/:id/application", &put_application);
  routes.post("/api/projects/:id/application/members", &add_member);
  routes.del("/api/projects/:id/application/members/:pid", &remove_member);
  routes.get("/api/projects/:id/application/sources", &list_sources);
  routes.post("/api/projects/:id/application/sources", &add_source);
  routes.del("/api/projects/:id/application/sources/:sid", &remove_source);
  routes.get("/api/projects/:id/application/source", &get_source);
  graph_routes(routes);
  scan_routes(routes);
}

}  // namespace rez::application_routes

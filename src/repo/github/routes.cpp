// POST /api/github/import imports a repository as a new project, or with
// `mode` "clone" only clones it; GET /api/github/import/:job_id follows the
// job either way.
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "repo/github/account.hpp"
#include "repo/github/github.hpp"
#include "control/errors/errors.hpp"

namespace rez::github {

namespace {

// The request body of the import route. Only fullName is required; the other members may be left
// out, and the optionals let start_import tell "not given" from an empty or false value.
struct ImportBody {
  std::string full_name;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<bool> link;
  std::optional<std::string> mode;
  std::optional<std::string> kind;
  static const json::Record<ImportBody>& json_record() {
    // Built once, on the first call, and then shared, so the returned reference stays valid for
    // later requests.
    static const auto r = json::record<ImportBody>(
        "ImportBody", json::field("fullName", &ImportBody::full_name),
        json::field("projectId", &ImportBody::project_id).defaulted(),
        json::field("title", &ImportBody::title).defaulted(), json::field("link", &ImportBody::link).defaulted(),
        json::field("mode", &ImportBody::mode).defaulted(), json::field("kind", &ImportBody::kind).defaulted());
    return r;
  }
};

// Every refusal in these routes is made here, which gives them all the same shape.
api::Failure github_refuse(std::uint16_t status, std::string sentence) {
  return api::error_refusal(status, std::move(sentence));
}

// Answers 202 rather than 200 because the import is still running when this is sent; the client
// takes jobId from the body and polls follow_import with it.
http::Response github_accepted(json::Object o) {
  return http::Response::json_text(202, json::write(json::Value(std::move(o))));
}

// Checks mode and kind before anything is started, so a refused request leaves no job behind. It
// then takes one of two paths, a bare clone or a project import, whose answers share jobId and
// dest but differ in the rest.
Result<http::Response, api::Failure> start_import(api::Context& cx, const ImportBody& body) {
  // The two members that take named values only.
  if (body.mode && *body.mode != "clone")
    return std::unexpected(github_refuse(400, "mode: unknown variant `" + *body.mode + "`, expected `clone`"));
  if (body.kind && *body.kind != "feature" && *body.kind != "application")
    return std::unexpected(
        github_refuse(400, "kind: unknown variant `" + *body.kind + "`, expected `feature` or `application`"));
  // The check above leaves "clone" as the one possible value, so having a mode at all means clone.
  // This path reads nothing but the full name: projectId, title, link and kind have no effect on
  // it, though a bad kind has already been refused.
  if (body.mode) {
    auto started = start_clone_import(cx.state().root, body.full_name);
    if (!started) {
      const auto& m = started.error().message;
      // The status is derived from the message text, so rewording a message in start_clone_import
      // can change the status the client sees.
      return std::unexpected(github_refuse(api::status_by(m, api::kMissingThing), m));
    }
    json::Object o;
    o.push_back("jobId", started->job_id);
    // A clone creates no project; the member is written as null so that both answers carry it.
    o.push_back("projectId", json::Value());
    o.push_back("dest", started->dest.string());
    o.push_back("mode", "clone");
    return github_accepted(std::move(o));
  }
  ProjectImport request;
  request.full_name = body.full_name;
  request.project_id = body.project_id;
  request.title = body.title;
  request.link = body.link;
  // Comparing an empty optional with a text gives false, so a request without kind is imported as
  // a feature, and the answer below says "feature" too.
  request.application = body.kind == "application";
  auto started = start_project_import(cx.state().root, request);
  // Unlike the clone path, the error here brings its own status along.
  if (!started) return std::unexpected(github_refuse(started.error().status, started.error().sentence));
  json::Object o;
  o.push_back("jobId", started->job_id);
  o.push_back("projectId", started->project_id);
  o.push_back("dest", started->dest.string());
  o.push_back("kind", request.application ? "application" : "feature");
  return github_accepted(std::move(o));
}

// GET /api/github/repos: its query string as written.
struct ReposQuery {
  // None of these is checked here: get_repos passes them on as given, apart from refresh, which it
  // turns into a bool.
  std::optional<std::string> q;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> refresh;
  std::optional<std::string> owner;
  std::optional<std::string> visibility;
  std::optional<std::string> sort;
  static constexpr bool kQuery = true;
  static const json::Record<ReposQuery>& json_record() {
    static const auto r = json::record<ReposQuery>(
        "ReposQuery", json::field("q", &ReposQuery::q), json::field("page", &ReposQuery::page),
        json::field("perPage", &ReposQuery::per_page), json::field("refresh", &ReposQuery::refresh),
        json::field("owner", &ReposQuery::owner), json::field("visibility", &ReposQuery::visibility),
        json::field("sort", &ReposQuery::sort));
    return r;
  }
};

// Carries the status and sentence of a Refusal over unchanged; the four reading routes below that
// can fail with one use it.
api::Failure refused(const Refusal& r) { return github_refuse(r.status, r.error); }

Result<json::Value, api::Failure> get_status(api::Context& cx) {
  auto s = github::status(cx.state().root);
  if (!s) return std::unexpected(refused(s.error()));
  return std::move(*s);
}

Result<json::Value, api::Failure> get_repos(api::Context& cx, const ReposQuery& q) {
  ListRequest rq;
  rq.q = q.q;
  rq.page = q.page;
  rq.per_page = q.per_page;
  // Exactly "true" or "1" asks for a refresh. An absent value, "TRUE" or "yes" all give false
  // without an error.
  rq.refresh = q.refresh == "true" || q.refresh == "1";
  rq.owner = q.owner;
  rq.visibility = q.visibility;
  rq.sort = q.sort;
  auto got = list_repos(cx.state().root, rq);
  if (!got) return std::unexpected(refused(got.error()));
  return std::move(*got);
}

Result<json::Value, api::Failure> get_repo(api::Context& cx, const api::Param<"owner">& owner,
                                           const api::Param<"name">& name) {
  auto got = repo_detail(cx.state().root, owner.value, name.value);
  if (!got) return std::unexpected(refused(got.error()));
  return std::move(*got);
}

// {matches: {<owner/name in lower case>: {projectId, path}}}.
Result<json::Value, api::Failure> get_matches(api::Context& cx) {
  // Reads the cached checkouts, so a folder added a moment ago may not be listed yet.
  auto found = local_checkouts_cached(cx.state().root);
  if (!found) return std::unexpected(refused(found.error()));
  json::Object matches;
  for (const auto& [name, c] : *found) {
    json::Object one;
    // A checkout that belongs to no project still gets an entry, with projectId null and its path.
    one.push_back("projectId", c.project_id ? json::Value(*c.project_id) : json::Value());
    one.push_back("path", c.path);
    matches.push_back(name, json::Value(std::move(one)));
  }
  json::Object o;
  o.push_back("matches", json::Value(std::move(matches)));
  return json::Value(std::move(o));
}

// Serves both kinds of import, since the job id alone finds the job. An id that is not known gives
// 404, whatever the reason it is not known.
Result<json::Value, api::Failure> follow_import(api::Context&, const api::Param<"job_id">& id) {
  auto job = import_job(id.value);
  if (!job) return std::unexpected(github_refuse(404, "no such import job"));
  return std::move(*job);
}

}  // namespace

// The paths and their handlers. The names after the colons must match the Param names in the
// handler signatures: "job_id" for follow_import, "owner" and "name" for get_repo.
void router(api::Routes& routes) {
  routes.post("/api/github/import", &start_import);
  routes.get("/api/github/import/:job_id", &follow_import);
  routes.get("/api/github/status", &get_status);
  routes.get("/api/github/repos", &get_repos);
  routes.get("/api/github/repos/:owner/:name", &get_repo);
  routes.get("/api/github/matches", &get_matches);
}

}  // namespace rez::github

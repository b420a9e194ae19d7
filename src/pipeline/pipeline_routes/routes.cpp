#include "pipeline/pipeline_routes/routes.hpp"

#include <string>

#include "base/json/body.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "pipeline/pipeline_routes/status.hpp"
#include "pipeline/session_shots/session_shots.hpp"
#include "pipeline/spec/patch.hpp"
#include "pipeline/spec/spec.hpp"
#include "project/changelog/changelog.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::pipeline_routes {

namespace {

using Answer = Result<json::Value, api::Failure>;

// Refused to every caller but the person at the window: the verified
// machine token saying x-rez-client: ui, never a terminal credential or a
// grant, whatever they send.
std::optional<api::Refusal> human_only(std::string_view act) {
  return api::window_only(std::string(act) +
                          " is the human's act — an agent can dry-run it (dryRun: true) and tell the person what it would do");
}

// A sentence of the work as the answer {"error": sentence}: 404 when it
// names something that does not exist, else 400.
std::unexpected<api::Failure> failed(std::string sentence) { return std::unexpected(api::error_body(std::move(sentence))); }

Result<project::Project, api::Failure> project_of(api::Context& cx, const std::string& id) {
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return failed(std::move(p.error().message));
  return std::move(*p);
}

// The project behind :id answers 404 "no such project: {id}" before the
// handler runs.
Answer get_pipeline(api::Context& cx, const api::Project& project) {
  auto p = project_of(cx, project.id);
  if (!p) return std::unexpected(std::move(p.error()));
  return pipeline_status::build(*p);
}

Answer patch_pipeline(api::Context& cx, const api::Project& project) {
  const http::Request& req = cx.request();
  if (!json::is_json_content_type(req.headers.get("content-type")))
    return std::unexpected(api::Failure(api::from_body(json::content_type_failure())));
  auto body = json::parse(req.body);
  if (!body) return failed(body.error().text());
  // The person's acts are refused before anything is read.
  if (pipeline_spec::patch_touches_commands(*body))
    if (auto refused = human_only(pipeline_spec::kCommandsAct)) return std::unexpected(api::Failure(std::move(*refused)));
  if (pipeline_spec::patch_moves_or_stops_testing(*body))
    if (auto refused = human_only(pipeline_spec::kPlacementAct)) return std::unexpected(api::Failure(std::move(*refused)));
  auto p = project_of(cx, project.id);
  if (!p) return std::unexpected(std::move(p.error()));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) return failed(std::move(repo.error().message));
  auto current = pipeline_spec::load(*repo);
  if (!current) return failed(std::move(current.error().message));
  if (!*current)
    return failed("this project has no pipeline yet — POST …/pipeline/init first");
  auto merged = pipeline_spec::apply_patch(**current, *body);
  if (!merged) return failed(std::move(merged.error().message));
  if (auto saved = pipeline_spec::save(*repo, *merged); !saved)
    return failed(std::move(saved.error().message));
  if (auto logged = changelog::append(cx.state().root, project.id, "pipeline_patch", json::Object{{"patch", *body}}); !logged)
    return failed(std::move(logged.error().message));
  json::Value view = pipeline_status::build(*p);
  if (json::Object* o = view.get_object()) o->push_back("written", json::Array{});
  return view;
}

// A stored screenshot of a session step. Only a name the store gives is
// read, never through a link, from the project's own shots folder.
Result<http::Response, api::Failure> get_shot(api::Context&, const api::Project& project, const api::Param<"name">& name) {
  if (!session_shots::shot_name(name.value)) return failed("not a screenshot name");
  auto read = filesys::read_regular(project.dir / "pipeline" / "shots" / name.value, session_shots::kMaxShotBytes,
                                    /*no_links=*/true);
  if (!read.bytes) return failed("no such screenshot: " + name.value);
  http::Response r = http::Response::text(200, std::move(*read.bytes), "image/png");
  r.headers.set("Cache-Control", "private, max-age=3600");
  return r;
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/pipeline", &get_pipeline);
  routes.patch("/api/projects/:id/pipeline", &patch_pipeline);
  routes.get("/api/projects/:id/pipeline/shots/:name", &get_shot);
  routes.later({"POST /api/projects/:id/pipeline/init", "POST /api/projects/:id/pipeline/generate",
                "POST /api/projects/:id/pipeline/sync", "GET /api/projects/:id/pipeline/sessions",
                "GET /api/projects/:id/pipeline/sessions/:sid", "POST /api/projects/:id/pipeline/sessions/:sid/mark",
                "POST /api/projects/:id/pipeline/sessions/:sid/capture",
                "POST /api/projects/:id/pipeline/sessions/:sid/shot",
                "POST /api/projects/:id/pipeline/sessions/:sid/install",
                "POST /api/projects/:id/pipeline/sessions/:sid/finish",
                "POST /api/projects/:id/pipeline/sessions/:sid/resume",
                "POST /api/projects/:id/pipeline/sessions/:sid/cancel",
                "POST /api/projects/:id/pipeline/sessions/:sid/flows",
                "POST /api/projects/:id/pipeline/sessions/:sid/flows/run"},
               "the pipeline's workflows and manual-test sessions");
  routes.later({"POST /api/projects/:id/pipeline/connect", "GET /api/projects/:id/pipeline/runs"},
               "the machine's Git-server client");
  routes.later({"GET /api/projects/:id/pipeline/releases", "POST /api/projects/:id/pipeline/releases/start",
                "POST /api/projects/:id/pipeline/releases/:version/install",
                "POST /api/projects/:id/pipeline/releases/:version/publish", "GET /api/projects/:id/pipeline/builds",
                "POST /api/projects/:id/pipeline/builds/install"},
               "shipping: releases and device installs");
}

}  // namespace rez::pipeline_routes

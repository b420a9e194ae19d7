/*
 * Serves the HTTP routes that read, create, change and regenerate a project's pipeline document,
 * and those that tie the project to the Git server. The handlers that write follow one order: load
 * the project, resolve its checkout, load the document, save the new one, write the generated
 * files, then append to the changelog. The first failure ends the request and leaves the finished
 * steps in place. Generated files are derived from the document, so it is saved before them.
 * Handlers that change the document answer with a status view built afresh from the checkout.
 */
#include "pipeline/pipeline_routes/routes.hpp"

#include <string>

#include "base/json/body.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "pipeline/pipeline_routes/answer.hpp"
#include "pipeline/pipeline_routes/bodies.hpp"
#include "pipeline/pipeline_routes/releases.hpp"
#include "pipeline/pipeline_routes/sessions.hpp"
#include "pipeline/pipeline_routes/status.hpp"
#include "pipeline/pipeline_routes/sync.hpp"
#include "repo/forgejo/ci.hpp"
#include "base/text/text.hpp"
#include "pipeline/session_shots/session_shots.hpp"
#include "pipeline/test_sessions/steps.hpp"
#include "pipeline/spec/patch.hpp"
#include "pipeline/spec/spec.hpp"
#include "pipeline/templates/from_targets.hpp"
#include "pipeline/templates/templates.hpp"
#include "pipeline/workflows/files.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/resolve/targets.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::pipeline_routes {

namespace {

using Answer = Result<json::Value, api::Failure>;

// Refused to every caller but the person at the window: the verified
// machine token saying x-rez-client: ui, never a terminal credential or a
// grant, whatever they send.
std::optional<api::Refusal> human_only(std::string_view act) {
  // An empty result lets the caller go on; a refusal must be returned as the failure. The act
  // opens the sentence, so its text has to read as the subject of "is the human's act".
  return api::window_only(std::string(act) +
                          " is the human's act — an agent can dry-run it (dryRun: true) and tell the person what it would do");
}


// Reads the project by id because the handlers need its metadata, and turns the store's error into
// the routes' failure type so that it can be passed on as it is.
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
  // A missing or unreadable document is no failure here: build reports it inside a normal answer
  // with "configured" false.
  return pipeline_status::build(cx.state().root, *p);
}

// Works from the cheapest check to the costliest: content type, JSON syntax, the person's acts,
// and only then the store and the checkout. Nothing is written until the patch has merged with the
// document as loaded.
Answer patch_pipeline(api::Context& cx, const api::Project& project) {
  const http::Request& req = cx.request();
  // The handler takes the raw request instead of a typed body, so it makes the content type check
  // itself.
  if (!json::is_json_content_type(req.headers.get("content-type")))
    return std::unexpected(api::Failure(api::from_body(json::content_type_failure())));
  auto body = json::parse(req.body);
  if (!body) return failed(body.error().text());
  // The person's acts are refused before anything is read.
  if (pipeline_spec::patch_touches_commands(*body))
    if (auto refused = human_only(pipeline_spec::kCommandsAct)) return std::unexpected(api::Failure(std::move(*refused)));
  // The two checks are independent. A patch that does both is refused for its commands, as that
  // check comes first; a patch that does neither needs no window.
  if (pipeline_spec::patch_moves_or_stops_testing(*body))
    if (auto refused = human_only(pipeline_spec::kPlacementAct)) return std::unexpected(api::Failure(std::move(*refused)));
  auto p = project_of(cx, project.id);
  if (!p) return std::unexpected(std::move(p.error()));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) return failed(std::move(repo.error().message));
  auto current = pipeline_spec::load(*repo);
  if (!current) return failed(std::move(current.error().message));
  // An error from load and an empty optional are different cases: the first is a document that
  // could not be loaded, the second is no document at all.
  if (!*current)
    return failed("this project has no pipeline yet — POST …/pipeline/init first");
  auto merged = pipeline_spec::apply_patch(**current, *body);
  if (!merged) return failed(std::move(merged.error().message));
  // If writing the generated files fails after this, the document already holds the patch, and the
  // generate route can later bring the files in line with it.
  if (auto saved = pipeline_spec::save(*repo, *merged); !saved)
    return failed(std::move(saved.error().message));
  // The generated files follow the document, keeping what a person edited.
  auto written = workflows::write_generated(*repo, *merged, /*force=*/false);
  if (!written) return failed(std::move(written.error().message));
  // The log keeps the patch as it was sent, not the merged document. The document and the files
  // are already written here, so an error answer does not mean that nothing changed.
  if (auto logged = changelog::append(cx.state().root, project.id, "pipeline_patch", json::Object{{"patch", *body}}); !logged)
    return failed(std::move(logged.error().message));
  json::Value view = pipeline_status::build(cx.state().root, *p);
  // The view describes the state after the write; the outcome of this call's own write is known
  // only from write_generated, so it goes in under a key of its own.
  if (json::Object* o = view.get_object()) o->push_back("written", workflows::entries_json(*written));
  return view;
}

// Same lookup as in patch_pipeline, with the error already turned into a Failure that callers hand
// on unchanged.
Result<std::filesystem::path, api::Failure> repo_of(const project::Project& p) {
  auto repo = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
  if (!repo) return failed(std::move(repo.error().message));
  return std::move(*repo);
}

// The views that build returns have no "notes" key at the top level, so this adds one and replaces
// nothing. An empty list still gives "notes": [], so a client finds the key on every successful
// init answer.
json::Value with_notes(json::Value view, const std::vector<std::string>& notes) {
  json::Array list;
  for (const std::string& n : notes) list.emplace_back(n);
  if (json::Object* o = view.get_object()) o->push_back("notes", std::move(list));
  return view;
}

// Once the document comes from the project's targets, the targets
// migration's note that the pipeline's lines stay hand-written no longer
// holds: it goes from the project record. A record without it is left as
// it is.
Status tidy_targets_marks(const std::filesystem::path& root, std::string_view project_id) {
  constexpr std::string_view kDocument = ".rez/pipeline.yaml";
  // The first flag of the Edit is true only on the path that removed an entry; both early returns
  // give a null value and false, which leaves the record untouched.
  auto edited = project::edit_maybe(root, project_id, "pipeline_targets_tidy", [&](project::Project& p) -> Result<project::Edit> {
    auto& local = p.meta.targets;
    if (!local || !local->migrated) return project::Edit{json::Value(), false, false};
    // The sizes tell whether the erase hit anything. A list of two entries, one of them the
    // document's path, goes from 2 to 1 and is reported as an edit; a list without the path keeps
    // its size and is not.
    const auto before = local->hand_written.size();
    std::erase(local->hand_written, std::string(kDocument));
    if (local->hand_written.size() == before) return project::Edit{json::Value(), false, false};
    return project::Edit{json::Value(json::Object{{"removed", std::string(kDocument)}}), true, false};
  });
  if (!edited) return fail(edited.error().message);
  return {};
}

// A project's first pipeline document, or one started over: the starting
// document of its kind filled from the checkout, saved, the generated files
// written beside it (a file a person edited is kept even with force).
Answer init_pipeline(api::Context& cx, const InitBody& body, const api::Project& project) {
  auto p = project_of(cx, project.id);
  if (!p) return std::unexpected(std::move(p.error()));
  auto repo = repo_of(*p);
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The result is kept without judging it yet, because the paths below want different things:
  // from_targets needs a document that loads and exists, a plain init needs there to be none, and
  // force goes on even past one that does not load.
  auto current = pipeline_spec::load(*repo);
  if (body.from_targets) {
    if (!current) return failed(std::move(current.error().message));
    if (!*current) return failed("this project has no pipeline yet — set one up first");
    auto targets = resolve::target_working_dir_checked(p->meta, resolve::WorktreeChoice::none());
    if (!targets) return failed(std::move(targets.error().message));
    // The document's own type and app go in, so the rebuild stays with what the pipeline already
    // is. The init path below passes only what the body names.
    auto built = pipeline_templates::from_targets(*targets, (*current)->type, (*current)->app);
    if (!built) return failed("this project defines no applications — add one in Project settings ▸ Targets");
    // A warning is fatal at this point. Nothing has been written yet, so the current document
    // stays as it was.
    if (built->warning) return failed(std::move(*built->warning));
    // The generated part is merged into the current document, whereas the init path below writes a
    // new document in its place.
    const pipeline::PipelineSpec merged = pipeline_templates::merge_generated(**current, built->spec);
    if (auto saved = pipeline_spec::save(*repo, merged); !saved) return failed(std::move(saved.error().message));
    auto written = workflows::write_generated(*repo, merged, /*force=*/false);
    if (!written) return failed(std::move(written.error().message));
    json::Array names;
    for (const std::string& n : built->app_names) names.emplace_back(n);
    if (auto logged = changelog::append(cx.state().root, project.id, "pipeline_from_targets",
                                        json::Object{{"apps", std::move(names)}});
        !logged)
      return failed(std::move(logged.error().message));
    // Comes last, so the mark goes only once the document, the files and the log entry are all
    // written.
    if (auto tidied = tidy_targets_marks(cx.state().root, project.id); !tidied)
      return failed(std::move(tidied.error().message));
    return with_notes(pipeline_status::build(cx.state().root, *p), built->notes);
  }
  // force matters only on this path, since the from_targets branch has returned by now.
  if (!body.force) {
    if (!current) return failed(current.error().message + " — fix the file, or pass force to start over from a template");
    if (*current)
      return failed("this project already has a pipeline — change it with PATCH, or pass force to start over from a template");
  }
  // The kind is the body's type if given, else what detection finds in the checkout, else library.
  // An unknown type name fails here, before anything is written.
  const pipeline_detect::Detected detected = pipeline_detect::detect(*repo);
  pipeline::Kind kind = pipeline::Kind::library;
  if (body.type) {
    auto named = pipeline::kind_of(*body.type);
    if (!named) return failed("type must be one of " + text::join(pipeline::pipeline_kinds::all_names(), ", "));
    kind = *named;
  } else if (detected.kind) {
    kind = pipeline_templates::kind_of(*detected.kind);
  }
  // The project's applications first, when its targets define any.
  std::optional<pipeline_templates::FromTargets> built;
  // Targets that do not load are no error: built stays empty and the template is used instead.
  // Targets that load but carry a warning stop the init. The detected kind is not passed on;
  // without a type in the body, from_targets gets none.
  if (auto targets = resolve::target_working_dir_checked(p->meta, resolve::WorktreeChoice::none())) {
    built = pipeline_templates::from_targets(*targets, body.type ? std::optional(kind) : std::nullopt, body.app);
    if (built && built->warning) return failed(std::move(*built->warning));
  }
  // The app is never missing: with no app in the body and "shop" detected, it is "shop"; with
  // neither, it is the project's id. The name is used only when the targets gave no document.
  const std::string app = body.app ? *body.app : detected.app ? *detected.app : p->meta.id;
  const pipeline::PipelineSpec spec =
      built ? built->spec : pipeline_templates::starting_document(kind, app, detected);
  if (auto saved = pipeline_spec::save(*repo, spec); !saved) return failed(std::move(saved.error().message));
  // Runs after the save, so a document that could not be saved leaves no collection declared for
  // it, and before the log entry, so pipeline_init is logged only once this has succeeded.
  if (auto declared = ensure_releases_collection(cx.state().root, project.id); !declared)
    return failed(std::move(declared.error().message));
  auto written = workflows::write_generated(*repo, spec, /*force=*/false);
  if (!written) return failed(std::move(written.error().message));
  // Logs spec.type and spec.app rather than the kind and app chosen above, because a document
  // built from the targets can differ from both.
  if (auto logged = changelog::append(cx.state().root, project.id, "pipeline_init",
                                      json::Object{{"type", std::string(pipeline::kind_id(spec.type))},
                                                   {"app", spec.app},
                                                   {"fromTargets", built.has_value()}});
      !logged)
    return failed(std::move(logged.error().message));
  if (built)
    if (auto tidied = tidy_targets_marks(cx.state().root, project.id); !tidied)
      return failed(std::move(tidied.error().message));
  // The steps above may have edited the stored project since p was read, so it is read again for
  // the view. If that fails, the older copy serves, because the init itself is already done.
  auto fresh = project_of(cx, project.id);
  return with_notes(pipeline_status::build(cx.state().root, fresh ? *fresh : *p),
                    built ? built->notes : std::vector<std::string>{});
}

// Writes the files the document implies and, when asked, commits exactly
// those with the document. Never pushes.
Answer generate_files(api::Context& cx, const GenerateBody& body, const api::Project& project) {
  auto p = project_of(cx, project.id);
  if (!p) return std::unexpected(std::move(p.error()));
  auto repo = repo_of(*p);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto current = pipeline_spec::load(*repo);
  if (!current) return failed(std::move(current.error().message));
  if (!*current) return failed("this project has no pipeline yet — POST …/pipeline/init first");
  // Here the body's force does reach the writer, while patch and init pass false whatever they
  // were sent.
  auto written = workflows::write_generated(*repo, **current, body.force);
  if (!written) return failed(std::move(written.error().message));
  // Stays null when no commit was asked for, so a client can tell that apart from a commit that
  // was asked for and found nothing to do.
  json::Value committed;
  if (body.commit) {
    auto made = workflows::commit_paths(*repo, workflows::kCommitMessage, workflows::paths_to_commit(*written));
    if (!made) return failed(std::move(made.error().message));
    // Three outcomes are kept apart: an error has already failed the request, an empty optional
    // means there was nothing to commit, and a value goes out as "commit".
    committed = *made ? json::Value(json::Object{{"committed", true}, {"commit", **made}})
                      : json::Value(json::Object{{"committed", false},
                                                 {"note", "nothing to commit: the files are already in the last commit"}});
  }
  if (auto logged = changelog::append(cx.state().root, project.id, "pipeline_generate",
                                      json::Object{{"force", body.force}, {"commit", body.commit}});
      !logged)
    return failed(std::move(logged.error().message));
  return json::Value(json::Object{{"files", workflows::entries_json(*written)}, {"committed", std::move(committed)}});
}

// A stored screenshot of a session step. Only a name the store gives is
// read, never through a link, from the project's own shots folder.
Result<http::Response, api::Failure> get_shot(api::Context&, const api::Project& project, const api::Param<"name">& name) {
  // The name comes from the URL, so it has to pass this check before it becomes part of a path.
  if (!session_shots::shot_name(name.value)) return failed("not a screenshot name");
  auto read = filesys::read_regular(project.dir / "pipeline" / "shots" / name.value, session_shots::kMaxShotBytes,
                                    /*no_links=*/true);
  // Whatever the reason for an empty read, the caller gets this one answer.
  if (!read.bytes) return failed("no such screenshot: " + name.value);
  http::Response r = http::Response::text(200, std::move(*read.bytes), "image/png");
  // "private" keeps the image out of shared caches; the caller's own cache may reuse it for 3600
  // seconds, one hour, without asking again.
  r.headers.set("Cache-Control", "private, max-age=3600");
  return r;
}

// The project's CI runs on the machine's Git server; a project that is not
// there is no error: the answer says why.
Answer list_runs(api::Context& cx, const api::Project& project) {
  auto p = project_of(cx, project.id);
  if (!p) return std::unexpected(std::move(p.error()));
  // The checkout result goes in whole, error included, so a checkout that does not resolve also
  // ends in the notConnected answer instead of failing the request.
  auto link = forgejo::preset_remote_check(resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id));
  if (!link)
    return json::Value(json::Object{{"repo", nullptr}, {"runs", json::Array{}}, {"notConnected", link.error().message}});
  // The project is known to be linked by now, so a query that fails is a real error and is
  // reported as one.
  auto listed = forgejo::runs(*link, 30);
  if (!listed) return failed(std::move(listed.error().message));
  return json::Value(json::Object{{"repo", link->repo.owner + "/" + link->repo.name}, {"runs", run_rows(*listed)}});
}

// Puts the repository on the machine's Git server: made when missing (for
// the token's own user), the `rez-os` remote added when no remote points
// there, the branch pushed unless {"push":false}.
Answer connect_repo(api::Context& cx, const api::Project& project) {
  // An empty body is no body: the branch is pushed.
  ConnectBody asked;
  // The text is trimmed first, so a body of blanks counts as no body too. An object that leaves
  // push unset reads as true further down; only an explicit false turns the push off.
  if (const std::string_view raw = text::trim(cx.request().body); !raw.empty()) {
    auto body = json::parse(raw);
    if (!body || !body->is_object()) return failed("the body must be a JSON object {push?: bool}");
    auto read = json::from_value<ConnectBody>(*body);
    if (!read) return failed("push must be true or false");
    asked = std::move(*read);
  }
  const bool push = asked.push.value_or(true);
  auto server = forgejo::server();
  if (!server) return failed(std::move(server.error().message));
  // An empty optional means that no server is set up. The message is taken from the shared
  // not-connected block, which must therefore always hold a "reason" string: the pointer from find
  // is used without a check.
  if (!*server)
    return failed(forgejo::not_connected_block().find("reason")->as_string());
  auto p = project_of(cx, project.id);
  if (!p) return std::unexpected(std::move(p.error()));
  auto repo = repo_of(*p);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto connected = forgejo::connect_repository(project.id, *repo, **server, push);
  if (!connected) return failed(std::move(connected.error().message));
  // Logs what happened rather than what was asked: "pushed" is true only if the connect step
  // returned a value for it.
  if (auto logged = changelog::append(cx.state().root, project.id, "pipeline_connect",
                                      json::Object{{"repo", connected->repo},
                                                   {"created", connected->created_repo},
                                                   {"pushed", connected->pushed.has_value()}});
      !logged)
    return failed(std::move(logged.error().message));
  return forgejo::connected_json(*connected);
}

// The CI read-back of this project, now.
Answer sync_now(api::Context& cx, const api::Project& project) {
  const SyncReport report = sync_project(cx.state().root, project.id);
  // Each session that this sync opened gets an install on the device. The result is dropped, so a
  // failed install does not fail the sync's answer.
  for (const std::string& sid : report.opened)
    (void)test_sessions::install_on_device(cx.state().root, project.id, sid, std::nullopt);
  return sync_json(report);
}

}  // namespace

// The placeholders are tied to the handlers' parameters: ":name" is what get_shot receives as
// api::Param<"name">, so renaming one means renaming the other.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/pipeline", &get_pipeline);
  routes.patch("/api/projects/:id/pipeline", &patch_pipeline);
  routes.get("/api/projects/:id/pipeline/shots/:name", &get_shot);
  routes.post("/api/projects/:id/pipeline/init", &init_pipeline);
  routes.post("/api/projects/:id/pipeline/generate", &generate_files);
  session_routes(routes);
  routes.post("/api/projects/:id/pipeline/sync", &sync_now);
  routes.get("/api/projects/:id/pipeline/runs", &list_runs);
  routes.post("/api/projects/:id/pipeline/connect", &connect_repo);
  device_routes(routes);
}

}  // namespace rez::pipeline_routes

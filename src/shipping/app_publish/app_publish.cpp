/*
 * Takes a project's built app through a publish job and keeps the outcome in the project's state.
 * start checks the request, opens the one job a project may have running and hands the work to the
 * blocking pool; publish_for_release does the same work on the caller's thread and waits. Both
 * pass an ended job to record_last_publish, whose record is what status reports and where the next
 * publish finds the app to publish again. Checks that can refuse a request come before the job is
 * opened, apart from the one for a job already running.
 */
#include "shipping/app_publish/app_publish.hpp"

#include <utility>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "planning/acceptance/acceptance.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"
#include "repo/builder/builder.hpp"
#include "repo/publish/ship.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/runtime/blocking.hpp"
#include "terminals/previews/plan.hpp"

namespace rez::app_publish {

namespace fs = std::filesystem;

const json::Record<PublishBody>& PublishBody::json_record() {
  using B = PublishBody;
  static const auto r = json::record<B>("PublishBody", json::field("visibility", &B::visibility),
                                        json::field("gate", &B::gate), json::field("mode", &B::mode));
  return r;
}

namespace {

// The JSON writer adds the quotes and escapes what the caller sent, so a value with quotes or line
// breaks in it stays readable inside a refusal.
std::string quoted(const std::string& value) { return json::write(json::Value(value)); }

// What a job needs of the project: its built app's folder and the app the
// last publish made, when there was one.
struct Inputs {
  fs::path folder;
  std::optional<std::string> earlier_app;
};
// Fails when the project cannot be read or no app can be resolved for it. The earlier app id comes
// from the saved record, so a first publish has none and run_job is then given an empty optional.
Result<Inputs> publish_inputs(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(std::move(p.error()));
  auto app = previews::resolve_app(root, p->meta, std::nullopt);
  if (!app) return std::unexpected(std::move(app.error()));
  const project_state::ProjectState state = project_state::load(root, id);
  return Inputs{app->dir, state.last_publish ? state.last_publish->app_id : std::nullopt};
}

// Here `job` is the one already running, not the one asked for, so the caller learns which job to
// wait for.
std::string running_text(const publish::PublishJob& job, std::string_view id) {
  return "a publish is already running for this project (job " + job.id + ") \u2014 poll GET /api/projects/" +
         std::string(id) + "/publish until it finishes";
}

}  // namespace

// The marker makes failures stand out in the log: 3, 1 and 2 give "!! acceptance: 3 pass, 1 fail,
// 2 unmarked".
std::string acceptance_line(std::uint64_t pass, std::uint64_t fail, std::uint64_t unmarked) {
  return std::string(fail ? "!! " : "") + "acceptance: " + std::to_string(pass) + " pass, " + std::to_string(fail) +
         " fail, " + std::to_string(unmarked) + " unmarked";
}

// Values are compared exactly, so "Public" is refused, while an absent field passes. With several
// bad fields only the first in this order, visibility, mode, gate, is named.
std::optional<std::string> body_refusal(const PublishBody& body) {
  if (body.visibility && *body.visibility != "public" && *body.visibility != "private")
    return "visibility must be \"public\" or \"private\", not " + quoted(*body.visibility);
  if (body.mode && *body.mode != "dir")
    return "mode must be \"dir\" (or absent), not " + quoted(*body.mode) +
           " \u2014 publishing from a recipe was removed in REZ 0.5.2; build the app in the project's app directory "
           "and publish it (rez_publish_app)";
  if (body.gate && *body.gate != "auto")
    return "gate " + quoted(*body.gate) +
           " is not accepted: a publish of the built app has no builder preview to wait at \u2014 inspect the local "
           "app with the Preview tab (or rez_preview_start) before publishing";
  return std::nullopt;
}

Result<json::Value, api::Failure> start(const fs::path& root, std::string_view id, const PublishBody& body) {
  // The checklist comes first, so its error is answered before a fault in the body. Its counts are
  // only logged: failed items do not hold the publish back.
  auto items = acceptance::derive_checklist(root, id);
  if (!items) return std::unexpected(api::error_body(std::move(items.error().message)));
  const acceptance::VerdictCounts counts = acceptance::verdict_counts(*items);
  if (auto no = body_refusal(body)) return std::unexpected(api::error_body(400, std::move(*no)));
  auto inputs = publish_inputs(root, id);
  if (!inputs) return std::unexpected(api::error_body(std::move(inputs.error().message)));

  publish::PublishJobs& jobs = publish::jobs();
  // When `running` is true, `job` is the job that already holds the project, and its id goes into
  // the 409.
  auto [running, job] = jobs.start(id, "dir");
  if (running) return std::unexpected(api::error_body(409, running_text(job, id)));
  // Written before the work is queued, so it is the first line of the job's log.
  jobs.append_line(job.id, acceptance_line(counts.pass, counts.fail, counts.unmarked));

  const std::string visibility = body.visibility.value_or("public");
  // The task outlives this call, so the id, a view, is copied into a string and the other inputs
  // are held by value; only the job registry is captured by reference. The actor and the builder's
  // address are read here, on the caller's thread.
  runtime::spawn_blocking([root, project = std::string(id), job_id = job.id, inputs = std::move(*inputs), visibility,
                           actor = actor::current(), base = builder::base_url(), &jobs] {
    // Held in a named variable so that the actor stays in force to the end of the task;
    // actor::current_name() below reads it for the record.
    const auto scope = actor::enter_scope(actor);
    const publish::PublishSteps steps =
        publish::builder_steps(jobs, job_id, base, visibility, publish::package_folder(inputs.folder));
    // Only a job that run_job hands back as ended is recorded; otherwise the last record stays as
    // it was.
    if (auto ended = publish::run_job(jobs, job_id, inputs.earlier_app, steps))
      record_last_publish(root, project, *ended, visibility, actor::current_name());
  });
  return json::Value(json::Object{{"jobId", json::Value(job.id)}});
}

Result<json::Value, api::Failure> status(const fs::path& root, std::string_view id) {
  // Checked first so that an unknown project is a 404 and not an answer with two nulls, which is
  // what a project never published gives.
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(api::error_body(std::move(there.error().message)));
  if (!*there) return std::unexpected(api::error_body(404, "no such project: " + std::string(id)));
  const project_state::ProjectState state = project_state::load(root, id);
  const auto job = publish::jobs().for_project(id);
  return json::Value(json::Object{
      {"job", job ? json::to_value(*job) : json::Value()},
      {"lastPublish", state.last_publish ? json::to_value(*state.last_publish) : json::Value()}});
}

void record_last_publish(const fs::path& root, std::string_view id, const publish::PublishJob& job,
                         std::string_view visibility, std::string_view agent) {
  // The state is loaded, one member is replaced and the whole is saved, so the project's other
  // state is carried over.
  project_state::ProjectState state = project_state::load(root, id);
  project_state::PublishRecord r;
  // A job can have an address without having ended well, so the phase decides whether it is kept.
  if (job.phase == publish::PublishPhase::Done) r.url = job.url;
  r.agent_id = std::string(agent);
  r.app_id = job.appId;
  r.mode = job.mode;
  r.verified = job.verified;
  r.visibility = job.visibility.value_or(std::string(visibility));
  r.at = job.finishedAt.value_or(time::now_rfc3339());
  state.last_publish = std::move(r);
  (void)project_state::save(root, id, std::move(state));
  json::Object args;
  args.push_back("jobId", job.id);
  // The changelog entry has a url key in either case, null unless the job succeeded; the error key
  // is there only when the job has an error.
  args.push_back("url", job.phase == publish::PublishPhase::Done && job.url ? json::Value(*job.url) : json::Value());
  if (job.error) args.push_back("error", *job.error);
  (void)changelog::append(root, id, "publish", json::Value(std::move(args)));
}

ReleasePublish publish_for_release(const fs::path& root, std::string_view id, std::string_view version) {
  auto inputs = publish_inputs(root, id);
  if (!inputs) return {std::nullopt, "publish: " + inputs.error().message};
  // The bundle is built before the job is opened, so an app with nothing built fails the release
  // without leaving a job behind or replacing the last one.
  auto bundle = publish::build_dir_bundle(inputs->folder);
  if (!bundle) return {std::nullopt, "publish: " + bundle.error().message};

  publish::PublishJobs& jobs = publish::jobs();
  auto [running, job] = jobs.start(id, "dir");
  if (running)
    return {std::nullopt, "a publish is already running for this project (job " + job.id +
                              ") \u2014 wait for it, then cut again"};
  jobs.append_line(job.id, "release " + std::string(version));
  // The packaging step only returns the bundle already built above. The lambda is not mutable, so
  // it returns a copy and could be called again.
  const publish::PublishSteps steps = publish::builder_steps(
      jobs, job.id, builder::base_url(), "public",
      [b = std::move(*bundle)]() -> Result<publish::PublishBundle> { return b; });
  const auto ended = publish::run_job(jobs, job.id, inputs->earlier_app, steps);
  if (ended) record_last_publish(root, id, *ended, "public", actor::current_name());
  // The registry is asked again for the job as it now stands, since the caller needs its final
  // address or error.
  const auto after = jobs.get(job.id);
  if (!after) return {std::nullopt, std::string("publish job vanished")};
  if (after->url) return {after->url, std::nullopt};
  return {std::nullopt, "publish failed: " + after->error.value_or("see the publish log")};
}

}  // namespace rez::app_publish

REZ_JSON_RECORD(rez::app_publish::PublishBody);

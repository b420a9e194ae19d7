/*
 * Serves the move over HTTP as a background job. The starting request only checks who asks and
 * whether a database is connected, registers a job and answers at once; the spawned worker then
 * runs the move and writes its progress and outcome into the job registry, which the status route
 * reads. Trouble inside the move therefore shows in the job, not in the status of the starting
 * request.
 */
#include "upgrade/move_to_files/routes.hpp"

#include <exception>

#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "service/loops/spawn.hpp"
#include "storedb/db_client/db.hpp"
#include "control/db_job_registry/db_jobs.hpp"
#include "upgrade/move_to_files/move_to_files.hpp"

namespace rez::move_to_files {

namespace {

api::Refusal refused(std::uint16_t status, std::string sentence) {
  return api::error_refusal(status, std::move(sentence));
}

Result<json::Value, api::Refusal> get_plan(api::Context& cx) {
  auto p = plan(cx.state().root);
  if (!p) return std::unexpected(refused(400, p.error().message));
  return std::move(*p);
}

// The job's worker: every progress line into the job's log, the result
// document or the failure text at the end. A worker that stops by an
// exception marks the job failed as crashed.
void run_job(std::shared_ptr<db_jobs::Registry> registry, std::string id, fs::path root, Request request) {
  try {
    // Inside the try as well, so that an exception from any step ends in a failed job and a poller
    // does not wait for an end that never comes.
    db_jobs::mark_running(*registry, id);
    auto doc = run(root, request, db_jobs::log_line(*registry, id));
    if (doc) db_jobs::finish(*registry, id, std::move(*doc));
    else db_jobs::fail(*registry, id, doc.error().message);
  } catch (const std::exception& e) {
    db_jobs::fail_crashed(*registry, id,
                          std::string("the move stopped unexpectedly (") + e.what() +
                              "). Settings → Database says where Rez is working now; the dump taken first is in the "
                              "backups folder");
  }
}

Result<http::Response, api::Refusal> start(api::Context& cx, Request request) {
  // A verification or a rehearsal needs the window too; the dry run alone is exempt. This comes
  // before the database check, so other callers get 403 either way.
  if (!request.dryRun && !actor::caller_is_window())
    return std::unexpected(refused(403, human_act("moving your projects to files")));
  // Applies to a dry run as well, which has nothing to read without a database.
  if (!db::pool_present())
    return std::unexpected(
        refused(409, "no database is connected, so there is nothing to move: Rez is already working on files"));
  auto registry = cx.state().db_jobs;
  if (!registry) return std::unexpected(refused(500, "the database jobs are not available in this process"));
  auto job = db_jobs::start(*registry, "pg-to-files");
  if (!job) return std::unexpected(refused(409, job.error().message));
  // Everything is captured by value, because the worker may outlive this request and its context.
  // The lambda is mutable so that it can move its captures on.
  loops::spawn_once("pg-to-files", [registry, id = job->id, root = cx.state().root, request]() mutable {
    run_job(std::move(registry), std::move(id), std::move(root), std::move(request));
  });
  // 202 means accepted, not done; the caller polls with the id in this body.
  return http::Response::json_text(202, json::write(db_jobs::job_json(*job)));
}

Result<json::Value, api::Refusal> job_status(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string key = path_id.value;
  auto registry = cx.state().db_jobs;
  // Without a registry the job counts as unknown, so the answer is 404 here, where start gives
  // 500.
  std::optional<db_jobs::DbJob> job = registry ? db_jobs::get(*registry, key) : std::nullopt;
  if (!job) return std::unexpected(refused(404, "no such job: " + key));
  return db_jobs::job_json(*job);
}

}  // namespace

// Goes through the same refused() as the handlers, which keeps both answers in one form.
http::Response error_reply(api::ApiError e) { return api::render(refused(e.status, std::move(e.message))); }

void router(api::Routes& routes) {
  routes.get("/api/migrate/pg-to-files", &get_plan);
  routes.post("/api/migrate/pg-to-files", &start);
  routes.get("/api/migrate/pg-to-files/jobs/:id", &job_status);
}

}  // namespace rez::move_to_files

/*
 * Keeps publish jobs in two maps under one mutex, one from job id to job and one from project to
 * its newest job id, and drives a single publish against them. Readers get copies made under the
 * lock, while updates go through change, which runs a callback on the stored job with the lock
 * held. drive moves a job from Packaging through Uploading to Verifying as its steps succeed and
 * leaves the last move, to Done or Failed, to finish or fail.
 */
#include "repo/publish/jobs.hpp"

#include <cstdio>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::publish {

const json::Words<PublishPhase>& json_words(PublishPhase) {
  static const json::Words<PublishPhase> w{{"packaging", PublishPhase::Packaging},
                                           {"uploading", PublishPhase::Uploading},
                                           {"verifying", PublishPhase::Verifying},
                                           {"done", PublishPhase::Done},
                                           {"failed", PublishPhase::Failed}};
  return w;
}

const json::Record<PublishJob>& PublishJob::json_record() {
  using J = PublishJob;
  // The optional fields are left out while unset, so a reader of a fresh job finds no finishedAt,
  // url, appId, visibility or error key at all, while verified and truncated are written even when
  // false.
  static const auto r = json::record<J>(
      "PublishJob", json::field("id", &J::id), json::field("projectId", &J::projectId), json::field("mode", &J::mode),
      json::field("phase", &J::phase), json::field("log", &J::log), json::field("truncated", &J::truncated),
      json::field("startedAt", &J::startedAt), json::field("finishedAt", &J::finishedAt).skip_if_empty(),
      json::field("url", &J::url).skip_if_empty(), json::field("appId", &J::appId).skip_if_empty(),
      json::field("verified", &J::verified), json::field("visibility", &J::visibility).skip_if_empty(),
      json::field("error", &J::error).skip_if_empty());
  return r;
}

// The lookup and the insert share one lock, so two starts racing for a project cannot both make a
// job. An ended job stays in current_, which is why running() decides here and not mere presence.
std::pair<bool, PublishJob> PublishJobs::start(std::string_view project, std::string_view mode) {
  std::lock_guard lock(mu_);
  if (auto cur = current_.find(project); cur != current_.end())
    if (auto job = jobs_.find(cur->second); job != jobs_.end() && job->second.running()) return {true, job->second};
  char digits[32];
  // Six digits is a minimum width: 1 gives "pub_000001", 1000000 gives "pub_1000000". The counter
  // moves only when a job is made.
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(++counter_));
  PublishJob j;
  j.id = std::string("pub_") + digits;
  j.projectId = std::string(project);
  j.mode = std::string(mode);
  j.startedAt = time::now_rfc3339();
  jobs_[j.id] = j;
  // Replaces the project's ended job as its current one; that job stays in jobs_ and can still be
  // had by its id.
  current_[std::string(project)] = j.id;
  return {false, j};
}

std::optional<PublishJob> PublishJobs::for_project(std::string_view project) const {
  std::lock_guard lock(mu_);
  auto cur = current_.find(project);
  if (cur == current_.end()) return std::nullopt;
  auto job = jobs_.find(cur->second);
  if (job == jobs_.end()) return std::nullopt;
  return job->second;
}

std::optional<PublishJob> PublishJobs::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto job = jobs_.find(id);
  if (job == jobs_.end()) return std::nullopt;
  return job->second;
}

// f runs with mu_ held, and the mutex is not recursive, so f must not call back into this
// registry.
void PublishJobs::change(std::string_view id, const std::function<void(PublishJob&)>& f) {
  std::lock_guard lock(mu_);
  if (auto job = jobs_.find(id); job != jobs_.end()) f(job->second);
}

void PublishJobs::append_line(std::string_view id, std::string_view line) {
  change(id, [&](PublishJob& j) {
    j.log.append(line);
    j.log += '\n';
    // truncated is set and never cleared, so it still tells of a cut after later short lines fit.
    if (text::keep_tail(j.log, kLogCap)) j.truncated = true;
  });
}

void PublishJobs::set_phase(std::string_view id, PublishPhase phase) {
  change(id, [&](PublishJob& j) { j.phase = phase; });
}
void PublishJobs::set_app_id(std::string_view id, std::string_view app) {
  change(id, [&](PublishJob& j) { j.appId = std::string(app); });
}
void PublishJobs::set_visibility(std::string_view id, std::string_view visibility) {
  change(id, [&](PublishJob& j) { j.visibility = std::string(visibility); });
}
void PublishJobs::mark_verified(std::string_view id) {
  change(id, [](PublishJob& j) { j.verified = true; });
}

// append_line takes the lock itself, so it has to run before change and not inside its callback.
// Between the two a reader can see the "!!" line on a job that still counts as running.
void PublishJobs::fail(std::string_view id, std::string_view message) {
  append_line(id, "!! " + std::string(message));
  change(id, [&](PublishJob& j) {
    j.phase = PublishPhase::Failed;
    j.error = std::string(message);
    j.finishedAt = time::now_rfc3339();
  });
}

void PublishJobs::finish(std::string_view id, std::string_view address) {
  append_line(id, "published: " + std::string(address));
  change(id, [&](PublishJob& j) {
    j.phase = PublishPhase::Done;
    j.url = std::string(address);
    j.finishedAt = time::now_rfc3339();
  });
}

// The phase moves before each slow step begins, so a poller sees what is under way. On failure it
// is left at the step that failed.
Result<std::string> drive(PublishJobs& jobs, std::string_view job, const std::optional<std::string>& earlier_app,
                          const PublishSteps& steps) {
  auto bundle = steps.package();
  if (!bundle) return std::unexpected(bundle.error());
  jobs.append_line(job, "packaged: entry " + bundle->main_module + " \u2014 " + std::to_string(bundle->modules.size()) +
                            " module(s), " + std::to_string(bundle->assets.size()) + " asset(s)");
  jobs.set_phase(job, PublishPhase::Uploading);
  jobs.append_line(job, earlier_app ? "republishing app " + *earlier_app + " \u2014 the URL stays stable"
                                    : std::string("first publish \u2014 a new app row will be created"));
  auto app = steps.upload(*bundle, earlier_app);
  if (!app) return std::unexpected(app.error());
  // Stored ahead of verification, so a job whose verify step fails still names the app that was
  // deployed.
  jobs.set_app_id(job, app->app_id);
  jobs.append_line(job, "app " + app->app_id + " \u2014 deployment " + app->deployment_id);
  jobs.set_phase(job, PublishPhase::Verifying);
  jobs.append_line(job, "bundle deployed: " + app->url);
  if (auto verified = steps.verify(app->app_id, app->url); !verified) return std::unexpected(verified.error());
  return app->url;
}

}  // namespace rez::publish

REZ_JSON_RECORD(rez::publish::PublishJob);

#pragma once
// A publish as the hosted builder takes it: the bundle sent to its
// publish-bundle endpoint as the signed-in person, the app's visibility
// set, and its address fetched until it serves a page; the process's one
// publish job registry and the end of a job (done with its address, or
// failed with a sentence, a crashed driver included). Every call blocks:
// run it on the blocking pool.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "repo/publish/bundle.hpp"
#include "repo/publish/jobs.hpp"

namespace rez::publish {

inline constexpr std::string_view kSignInToPublish =
    "Sign in to publish \u2014 the hosted builder deploys under your mossgate account. Sign in from the app's account "
    "menu, then run the publish again.";
// The wait between two fetches of an address that does not serve yet.
inline constexpr std::chrono::seconds kVerifyPause{10};

// The publish jobs of this process.
PublishJobs& jobs();

// The signed-in person's token, or why there is none.
Result<std::string> require_sign_in();

// {appId?, title?, bundle, wranglerJson} to <base>/api/apps/publish-bundle;
// the builder's app, deployment and address, or its refusal in words.
Result<PublishedApp> send_bundle(std::string_view base, const std::optional<std::string>& app, std::string_view title,
                                 const PublishBundle& bundle);

// How the verification waits between attempts (tests pass their own).
using Pause = std::function<void(std::chrono::milliseconds)>;

// The visibility set on the app, then (unless it is "private") its address
// fetched until it answers 200 with a page, each step logged into the job.
Status apply_visibility_and_verify(PublishJobs& jobs, std::string_view job, std::string_view base,
                                   std::string_view app, std::string_view visibility, std::string_view url,
                                   const Pause& pause = {});

// A publish of a project's built folder to the builder at `base`: the
// bundle from `package`, the upload, then visibility and verification.
PublishSteps builder_steps(PublishJobs& jobs, std::string job, std::string base, std::string visibility,
                           std::function<Result<PublishBundle>()> package, Pause pause = {});
std::function<Result<PublishBundle>()> package_folder(std::filesystem::path folder);

// Drives the job to its end: done with the address, or failed with the
// failing step's sentence, or "the publish driver crashed: <why>" when a
// step threw. The job as it ended, when the registry still holds it.
std::optional<PublishJob> run_job(PublishJobs& jobs, std::string_view job, const std::optional<std::string>& earlier_app,
                                  const PublishSteps& steps);

}  // namespace rez::publish

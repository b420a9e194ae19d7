#pragma once
// Publishing a project's built app to the hosted builder: the start of a
// publish job (the request checked, the acceptance counts logged, one
// running job a project), the job itself on the blocking pool and the
// durable record of its outcome in the project's state, the status of a
// project's last job, and the publish a release cut asks for.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "repo/publish/jobs.hpp"

namespace rez::app_publish {

struct PublishBody {
  std::optional<std::string> visibility;  // "public" (default) or "private"
  std::optional<std::string> mode;        // only "dir"
  std::optional<std::string> gate;        // only "auto"
  static const json::Record<PublishBody>& json_record();
};

// "acceptance: P pass, F fail, U unmarked", after "!! " when F is not 0.
std::string acceptance_line(std::uint64_t pass, std::uint64_t fail, std::uint64_t unmarked);

// The request's refusal in words, in the order the body is read; none
// when it may start.
std::optional<std::string> body_refusal(const PublishBody& body);

// Starts the project's publish job and answers {jobId} at once; the job
// runs on the blocking pool.
Result<json::Value, api::Failure> start(const std::filesystem::path& root, std::string_view id,
                                        const PublishBody& body);

// {job, lastPublish}: the project's current or last job, and the durable
// record of its last outcome (each null when there is none).
Result<json::Value, api::Failure> status(const std::filesystem::path& root, std::string_view id);

// The durable record of a finished job in the project's state (its address
// only on a success; the app id also after a failure; the visibility asked
// for when the job set none) and a "publish" entry in its changelog.
// Reports nothing.
void record_last_publish(const std::filesystem::path& root, std::string_view id, const publish::PublishJob& job,
                         std::string_view visibility, std::string_view agent);

// What a release cut's publish gave: the published address, or the note
// that fails the release.
struct ReleasePublish {
  std::optional<std::string> url;
  std::optional<std::string> note;
};
// Publishes the project's built app as "public" for the release and waits
// for the job to end. Blocking.
ReleasePublish publish_for_release(const std::filesystem::path& root, std::string_view id, std::string_view version);

}  // namespace rez::app_publish

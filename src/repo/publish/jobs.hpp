#pragma once
// The publish jobs of this process: at most one running job a project, each
// with its phase, its log (the last 256 KiB, cut at a line start) and what
// the publish learnt (the app, its visibility, the address, whether it was
// verified). Kept in memory only; a restart forgets them. The driver that
// packages, uploads and verifies one publish, logging into its job.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "repo/publish/bundle.hpp"

namespace rez::publish {

enum class PublishPhase : std::uint8_t { Packaging, Uploading, Verifying, Done, Failed };
const json::Words<PublishPhase>& json_words(PublishPhase);

inline constexpr std::size_t kLogCap = 262144;

struct PublishJob {
  std::string id;
  std::string projectId;
  std::string mode;
  PublishPhase phase = PublishPhase::Packaging;
  std::string log;
  bool truncated = false;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::optional<std::string> url;
  std::optional<std::string> appId;
  bool verified = false;
  std::optional<std::string> visibility;
  std::optional<std::string> error;
  bool running() const { return phase < PublishPhase::Done; }
  static const json::Record<PublishJob>& json_record();
};

class PublishJobs {
 public:
  // (already running, the project's job): a running job is answered as it
  // is; otherwise a new "pub_<000001…>" job becomes the project's current.
  std::pair<bool, PublishJob> start(std::string_view project, std::string_view mode);
  std::optional<PublishJob> for_project(std::string_view project) const;
  std::optional<PublishJob> get(std::string_view id) const;
  // Each does nothing for a job it does not hold.
  void append_line(std::string_view id, std::string_view text);
  void set_phase(std::string_view id, PublishPhase phase);
  void set_app_id(std::string_view id, std::string_view app);
  void set_visibility(std::string_view id, std::string_view visibility);
  void mark_verified(std::string_view id);
  void fail(std::string_view id, std::string_view message);
  void finish(std::string_view id, std::string_view address);

 private:
  void change(std::string_view id, const std::function<void(PublishJob&)>& f);
  mutable std::mutex mu_;
  std::map<std::string, PublishJob, std::less<>> jobs_;
  std::map<std::string, std::string, std::less<>> current_;
  std::uint64_t counter_ = 0;
};

// What one publish asks of the builder, filled by the caller.
struct PublishSteps {
  // The bundle of the project's folder (build_dir_bundle by default).
  std::function<Result<PublishBundle>()> package;
  // The upload with the earlier app's id, when there is one.
  std::function<Result<PublishedApp>(const PublishBundle&, const std::optional<std::string>& app)> upload;
  // The check that the address serves the app.
  std::function<Status(const std::string& app, const std::string& url)> verify;
};

// Packages, uploads and verifies, logging each step into the job and moving
// its phase on; the published address, or the first failing step's
// sentence (the job keeps an app id it learnt). The caller ends the job
// with finish or fail. Blocking: run it on the blocking pool.
Result<std::string> drive(PublishJobs& jobs, std::string_view job, const std::optional<std::string>& earlier_app,
                          const PublishSteps& steps);

}  // namespace rez::publish

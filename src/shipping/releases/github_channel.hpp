#pragma once
// A release's files sent to the github channel: a draft GitHub release for
// the tag, each file attached in order, then the draft made public. A
// failure after the draft leaves it a draft, which nobody sees; like the r2
// channel, every failure is a "failed" outcome, never a failed call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"
#include "shipping/releases/r2_channel.hpp"

namespace rez::releases {

struct GithubDraft {
  std::string page;        // the release's web address
  std::string upload_url;  // where its files go
  std::int64_t id = 0;
};

// The three calls of the GitHub release API the channel makes.
struct GithubCalls {
  std::function<Result<GithubDraft>(std::string_view repo, std::string_view tag, const std::optional<std::string>& commit,
                                    std::string_view title, std::string_view notes)>
      create_draft;
  std::function<Status(const GithubDraft& draft, std::string_view file_name, std::string bytes,
                       std::string_view content_type)>
      upload;
  std::function<Status(std::string_view repo, const GithubDraft& draft)> publish;
};
// The calls through this machine's GitHub client and its token.
GithubCalls github_calls();

struct GithubRelease {
  std::string version;
  std::string tag;
  std::string notes;
  std::optional<std::string> commit;
  std::vector<ArtifactRow> files;
};

// Publishes the release to spec.channels.github (or plans it, dry_run).
ChannelOutcome publish_github(const pipeline::PipelineSpec& spec, const GithubRelease& release, const FileReader& read,
                              bool dry_run, const GithubCalls& calls);

}  // namespace rez::releases

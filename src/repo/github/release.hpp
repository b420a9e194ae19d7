#pragma once
// A draft release on GitHub (the release channel: create it here, then
// upload_release_asset and publish_release of the client), and the deploy
// workflow started through gh. Both block.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::github {

struct Release {
  std::string html_url;
  std::string upload_url;  // cut before its "{"
  std::int64_t release_id = 0;
};
Result<Release> create_release(std::string_view full_name, std::string_view tag, const std::optional<std::string>& target,
                               std::string_view name, std::string_view notes);

struct DispatchOutcome {
  std::string provider = "github-actions";
  std::string message;
  bool dispatched = false;
};
// `gh workflow run deploy.yml --repo <origin's owner/name> --ref <branch>`
// in the repository folder; without a GitHub origin, or when gh cannot
// run or refuses, the sentence asks for a push to the branch instead.
DispatchOutcome dispatch_deploy_workflow(const std::filesystem::path& repo, std::string_view branch);

}  // namespace rez::github

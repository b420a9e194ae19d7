/*
 * Drives a GitHub release through the functions of GithubCalls, which github_calls() binds to the
 * real client and a caller may replace. publish_github leaves at the first step that fails, and
 * each exit is built by github_result, so the caller reads the outcome from its status and error.
 */
#include "shipping/releases/github_channel.hpp"

#include "repo/github/client.hpp"
#include "repo/github/release.hpp"

namespace rez::releases {

namespace {

constexpr std::string_view kGithubOff = "the github channel is off for this project \u2014 switch it on in Ship > Pipeline";
constexpr std::string_view kLeftDraft = " \u2014 the release is left as a draft on GitHub";

ChannelOutcome github_result(std::string status, std::vector<UploadItem> items, std::optional<std::string> url,
                             std::optional<std::string> error, bool dry_run) {
  return ChannelOutcome{"github", std::move(status), dry_run, std::move(items), std::move(url), std::move(error)};
}

}  // namespace

GithubCalls github_calls() {
  GithubCalls c;
  c.create_draft = [](std::string_view repo, std::string_view tag, const std::optional<std::string>& commit,
                      std::string_view title, std::string_view notes) -> Result<GithubDraft> {
    auto made = github::create_release(repo, tag, commit, title, notes);
    if (!made) return std::unexpected(std::move(made.error()));
    return GithubDraft{made->html_url, made->upload_url, made->release_id};
  };
  c.upload = [](const GithubDraft& draft, std::string_view name, std::string bytes, std::string_view type) {
    return github::upload_release_asset(draft.upload_url, name, bytes, type);
  };
  c.publish = [](std::string_view repo, const GithubDraft& draft) {
    return github::publish_release(repo, static_cast<std::uint64_t>(draft.id));
  };
  return c;
}

ChannelOutcome publish_github(const pipeline::PipelineSpec& spec, const GithubRelease& release, const FileReader& read,
                              bool dry_run, const GithubCalls& calls) {
  const auto& channel = spec.channels.github;
  // Checked ahead of dry_run, so a plan for a channel that is off is "failed" too.
  if (!channel.enabled) return github_result("failed", {}, std::nullopt, std::string(kGithubOff), dry_run);
  std::vector<UploadItem> items;
  items.reserve(release.files.size());
  for (const ArtifactRow& f : release.files)
    items.push_back(github_upload_entry(f));
  // Built from the repo and tag, not from the draft's answer, so a dry run can name it as well:
  // "me/shop" and "shop-v1.2.0" give ".../me/shop/releases/tag/shop-v1.2.0".
  const std::string page = github::web_base() + "/" + channel.repo + "/releases/tag/" + release.tag;
  if (dry_run) return github_result("dry-run", std::move(items), page, std::nullopt, true);

  auto draft = calls.create_draft(channel.repo, release.tag, release.commit, spec.app + " " + release.version,
                                  release.notes);
  // Without a draft there is nothing on GitHub to point to, so the items and the page stay empty.
  if (!draft) return github_result("failed", {}, std::nullopt, std::move(draft.error().message), false);
  for (const ArtifactRow& f : release.files) {
    // One file is read and handed over at a time, so this loop does not hold the whole release in
    // memory. A read error is turned into a Status and shares the exit of a failed upload. That
    // exit still lists each planned item, sent or not.
    auto bytes = read(f);
    Status sent = bytes ? calls.upload(*draft, f.name, std::move(*bytes), content_type(f.name))
                        : Status(std::unexpect, std::move(bytes.error()));
    if (!sent)
      return github_result("failed", std::move(items), page,
                           f.name + ": " + sent.error().message + std::string(kLeftDraft) + ", nobody sees it", false);
  }
  if (auto out = calls.publish(channel.repo, *draft); !out)
    return github_result("failed", std::move(items), page, out.error().message + std::string(kLeftDraft), false);
  return github_result("published", std::move(items), page, std::nullopt, false);
}

}  // namespace rez::releases

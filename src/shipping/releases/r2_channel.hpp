#pragma once
// A release's files sent to the r2 channel: an S3-compatible bucket with an
// optional public base address. Every file goes under
// <prefix>/<app>/v<version>/, then, for the newest release only,
// <prefix>/<app>/latest.json names them for an updater or a download page.
// Uploads run one at a time in plan order, the manifest last, so it never
// names an object that is not there yet. A publish never fails as a call:
// every failure is a "failed" outcome.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"
#include "shipping/releases/list.hpp"

namespace rez::cloudflare {
class Client;
}

namespace rez::releases {

// One planned or done upload; a channel publisher makes one per release
// file (`UploadEntry`), keeping the files' order.
struct UploadItem {
  std::string name;
  std::string key;
  std::string url;  // empty when the channel has no public base address
  std::uint64_t size = 0;
  std::string sha256;
  std::string contentType;
  static const json::Record<UploadItem>& json_record();
};

using UploadEntry = UploadItem;

// The github channel's entry of a file: keyed by its name, its address
// known only after the upload.
UploadEntry github_upload_entry(const ArtifactRow& file);
// The r2 channel's version folder: "<prefix>/<app>/v<version>", or
// "<app>/v<version>" without a prefix; the prefix's outer '/' dropped.
std::string r2_version_folder(std::string_view prefix, std::string_view app, std::string_view version);
// The r2 channel's entry of a file: keyed "<folder>/<name>", its address the
// public base (trailing '/' dropped) followed by "/<key>", or empty when
// there is no base.
UploadEntry r2_upload_entry(std::string_view folder, std::string_view public_base, const ArtifactRow& file);

// What one channel did with a release.
struct ChannelOutcome {
  std::string channel;
  std::string status;  // "published", "dry-run" or "failed"
  bool dryRun = false;
  std::vector<UploadItem> items;
  std::optional<std::string> url;
  std::optional<std::string> error;
  static const json::Record<ChannelOutcome>& json_record();
};

// The release being published.
struct PublishedRelease {
  std::string version;
  std::string tag;
  std::vector<ArtifactRow> files;
};

// 1 to 200 of letters, digits, "+", "-", "." and "_", not starting with
// ".": a release file's name as a key part or a file in a folder of ours.
bool plain_file_name(std::string_view name);

// The content type of a file by the ending of its name (ASCII case aside).
std::string content_type(std::string_view name);

// One item per file in order; the sentence of a channel that is off.
Result<std::vector<UploadItem>> plan_r2(const pipeline::PipelineSpec& spec, std::string_view version,
                                                     const std::vector<ArtifactRow>& files);
// The manifest's text: {app, version, tag, files: [{name, size, sha256,
// url}]} with two-space indentation and a final newline.
std::string latest_json(const pipeline::PipelineSpec& spec, std::string_view version, std::string_view tag,
                        const std::vector<UploadItem>& files);

// A file's bytes, or why they cannot be had.
using FileReader = std::function<Result<std::string>(const ArtifactRow& file)>;
// One object put into the bucket, or why not.
using Uploader =
    std::function<Status(std::string_view bucket, std::string_view key, std::string bytes, std::string_view content_type)>;

ChannelOutcome publish_r2(const pipeline::PipelineSpec& spec, const PublishedRelease& release, bool newest,
                          const FileReader& read, bool dry_run, const Uploader& upload);

// Puts objects through the Cloudflare account API; bodies over 100 MiB are
// refused before any request.
Uploader r2_uploader(const cloudflare::Client& client);

// Writes the outcome into the release record of `version`: its entry of
// `channels` replaced, and after a publish each file's copy on the channel
// in `hostedAt` replaced and `stage` "publish". The updated record, or the
// sentence.
Result<json::Value> record_outcome(const std::filesystem::path& root, std::string_view project_id,
                                                std::string_view version, const ChannelOutcome& outcome);

}  // namespace rez::releases

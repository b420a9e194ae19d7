/*
 * Plans a release's bucket objects, uploads them and folds a channel's result into the release
 * record. The plan checks the key parts and turns files into items; publishing adds latest.json
 * for the newest release, then returns the plan on a dry run or reads and uploads item by item
 * until the first failure. Reading and uploading are passed in as functions, so the sequence
 * itself knows neither the Git server nor the Cloudflare API. Recording is a separate step for the
 * caller, works by the outcome's channel name and so serves other channels too.
 */
#include "shipping/releases/r2_channel.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "project/collections/list.hpp"
#include "project/collections/writes.hpp"
#include "providers/cloudflare/r2.hpp"
#include "shipping/releases/cut.hpp"
#include "pipeline/version/version.hpp"
#include "store/digest/digest.hpp"

namespace rez::releases {

namespace fs = std::filesystem;

const json::Record<UploadItem>& UploadItem::json_record() {
  static const auto r = json::record<UploadItem>(
      "UploadItem", json::field("name", &UploadItem::name), json::field("key", &UploadItem::key),
      json::field("url", &UploadItem::url), json::field("size", &UploadItem::size),
      json::field("sha256", &UploadItem::sha256), json::field("contentType", &UploadItem::contentType));
  return r;
}

const json::Record<ChannelOutcome>& ChannelOutcome::json_record() {
  // An empty url or error is left out of the JSON, so readers test for the member's presence.
  static const auto r = json::record<ChannelOutcome>(
      "ChannelOutcome", json::field("channel", &ChannelOutcome::channel), json::field("status", &ChannelOutcome::status),
      json::field("dryRun", &ChannelOutcome::dryRun), json::field("items", &ChannelOutcome::items),
      json::field("url", &ChannelOutcome::url).skip_if_empty(),
      json::field("error", &ChannelOutcome::error).skip_if_empty());
  return r;
}

namespace {

constexpr std::string_view kR2Off = "the r2 channel is off for this project \u2014 switch it on in Ship > Pipeline";

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trailing slashes always go, leading ones only on request: "/rel/" becomes "rel" for a prefix,
// and a string of slashes alone becomes empty.
std::string trimmed_slashes(std::string_view s, bool leading) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (leading && !s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

// "<prefix>/<app>" or "<app>".
std::string app_folder(const pipeline::PipelineSpec& spec) {
  // latest.json sits here, beside the version folders, so its key stays the same from one release
  // to the next.
  const std::string prefix = trimmed_slashes(spec.channels.r2.prefix, true);
  return prefix.empty() ? spec.app : prefix + "/" + spec.app;
}

std::string public_url(std::string_view public_base, const std::string& key) {
  const std::string base = trimmed_slashes(public_base, false);
  // Without a base there is no address at all, rather than a bare key that looks like one.
  return base.empty() ? std::string() : base + "/" + key;
}

std::optional<std::string> nonempty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

ChannelOutcome outcome(std::string status, std::vector<UploadItem> items, std::optional<std::string> url,
                       std::optional<std::string> error, bool dry_run) {
  return ChannelOutcome{"r2", std::move(status), dry_run, std::move(items), std::move(url), std::move(error)};
}

// A key part taken as it is: the file name must be a plain name, the
// version three numbers, or the key could climb out of the app's folder.
bool plain_version(std::string_view version) {
  // Checked apart from the parse, so "v1.2.0" and "1.2.0-rc1" are refused whatever the parser
  // accepts.
  for (char c : version)
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  return version::parse(version).has_value();
}

}  // namespace

bool plain_file_name(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", and the set below has no slash, so a name
  // cannot add or leave a folder. An empty name would give a key ending in "/".
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

UploadEntry github_upload_entry(const ArtifactRow& file) {
  return UploadEntry{file.name, file.name, std::string(), file.size, file.sha256, content_type(file.name)};
}

std::string r2_version_folder(std::string_view prefix, std::string_view app, std::string_view version) {
  const std::string trimmed = trimmed_slashes(prefix, true);
  // Prefix "/rel/", app "shop" and version "1.2.0" give "rel/shop/v1.2.0". The parts are joined
  // unchecked here; plan_r2 checks the version first.
  const std::string tail = std::string(app) + "/v" + std::string(version);
  return trimmed.empty() ? tail : trimmed + "/" + tail;
}

UploadEntry r2_upload_entry(std::string_view folder, std::string_view public_base, const ArtifactRow& file) {
  std::string key = std::string(folder) + "/" + file.name;
  // Built before the return statement moves the key away.
  std::string url = public_url(public_base, key);
  return UploadEntry{file.name, std::move(key), std::move(url), file.size, file.sha256, content_type(file.name)};
}

std::string content_type(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n.size() >= 4) {
    if (n.ends_with(".apk")) return "application/vnd.android.package-archive";
    if (n.ends_with(".json")) return "application/json";
    if (n.ends_with(".deb")) return "application/vnd.debian.binary-package";
    if (n.ends_with(".zip")) return "application/zip";
    // A plain ".gz" is not matched and falls through to the generic type.
    if (n.ends_with(".tgz") || n.ends_with(".tar.gz")) return "application/gzip";
  }
  return "application/octet-stream";
}

Result<std::vector<UploadItem>> plan_r2(const pipeline::PipelineSpec& spec, std::string_view version,
                                                     const std::vector<ArtifactRow>& files) {
  if (!spec.channels.r2.enabled) return fail(std::string(kR2Off));
  if (!plain_version(version)) return fail("version '" + std::string(version) + "' must be MAJOR.MINOR.PATCH");
  // All names are checked before the first item is made, so one bad name fails the whole plan and
  // nothing of the release is uploaded.
  for (const ArtifactRow& f : files)
    if (!plain_file_name(f.name))
      return fail("'" + f.name +
                  "' is not a plain file name (1 to 200 characters of letters, digits, +, -, . and _, not starting "
                  "with .)");
  const std::string folder = r2_version_folder(spec.channels.r2.prefix, spec.app, version);
  std::vector<UploadItem> items;
  items.reserve(files.size());
  for (const ArtifactRow& f : files) items.push_back(r2_upload_entry(folder, spec.channels.r2.base_url, f));
  return items;
}

std::string latest_json(const pipeline::PipelineSpec& spec, std::string_view version, std::string_view tag,
                        const std::vector<UploadItem>& files) {
  json::Array listed;
  // Lists the items it is given, without their keys; an item's url is an empty string when the
  // channel has no public base.
  for (const UploadItem& i : files)
    listed.push_back(json::Object{{"name", i.name}, {"size", i.size}, {"sha256", i.sha256}, {"url", i.url}});
  json::Object doc{{"app", spec.app},
                   {"version", std::string(version)},
                   {"tag", std::string(tag)},
                   {"files", json::Value(std::move(listed))}};
  return json::write_pretty(json::Value(std::move(doc))) + "\n";
}

ChannelOutcome publish_r2(const pipeline::PipelineSpec& spec, const PublishedRelease& release, bool newest,
                          const FileReader& read, bool dry_run, const Uploader& upload) {
  auto plan = plan_r2(spec, release.version, release.files);
  if (!plan) return outcome("failed", {}, std::nullopt, std::move(plan.error().message), dry_run);
  // A copy, because the two lists part ways: `plan` keeps the release files for the upload loop,
  // while `items` may gain latest.json and goes into the outcome.
  std::vector<UploadItem> items = *plan;
  std::optional<std::string> manifest;
  if (newest) {
    std::string key = app_folder(spec) + "/latest.json";
    std::string url = public_url(spec.channels.r2.base_url, key);
    // Made from `plan`, so the manifest does not list itself. The text is kept, so the size and
    // hash in its item describe exactly the bytes uploaded later.
    manifest = latest_json(spec, release.version, release.tag, *plan);
    items.push_back(UploadItem{"latest.json", std::move(key), std::move(url), manifest->size(),
                               store::digest::sha256_hex(*manifest), "application/json"});
  }
  std::optional<std::string> url;
  // The channel's address is that of latest.json for the newest release, otherwise that of the
  // first file; it stays unset when there is no public base.
  if (manifest) url = nonempty(items.back().url);
  else if (!plan->empty()) url = nonempty(plan->front().url);
  // Returns before `read` or `upload` is called, so the files' sizes and hashes in a dry run come
  // from the release record and not from fetched bytes.
  if (dry_run) return outcome("dry-run", std::move(items), std::move(url), std::nullopt, true);

  // The first failure ends the loop and objects already put stay in the bucket. The failed outcome
  // still carries the full plan, so its items are not a list of what was uploaded.
  for (const UploadItem& item : *plan) {
    const ArtifactRow* file = nullptr;
    // A match exists for each item, because the plan was made from these same files with their
    // names unchanged.
    for (const ArtifactRow& f : release.files)
      if (f.name == item.name) {
        file = &f;
        break;
      }
    auto bytes = read(*file);
    // A failed read becomes a failed put, so both reach the outcome the same way, led by the
    // file's name.
    Status put = bytes ? upload(spec.channels.r2.bucket, item.key, std::move(*bytes), item.contentType)
                       : Status(std::unexpect, std::move(bytes.error()));
    if (!put) return outcome("failed", std::move(items), std::nullopt, item.name + ": " + put.error().message, false);
  }
  if (manifest)
    if (auto put = upload(spec.channels.r2.bucket, items.back().key, std::move(*manifest), "application/json"); !put)
      return outcome("failed", std::move(items), std::nullopt, "latest.json: " + put.error().message, false);
  return outcome("published", std::move(items), std::move(url), std::nullopt, false);
}

Uploader r2_uploader(const cloudflare::Client& client) {
  // The client is captured by value, since the uploader outlives the one it was made from:
  // bucket_uploader passes in a local.
  return [client](std::string_view bucket, std::string_view key, std::string bytes,
                  std::string_view type) -> Status {
    // A body of exactly the limit still passes.
    if (bytes.size() > cloudflare::kMaxObjectBytes)
      return fail("the file is " + std::to_string(bytes.size()) + " bytes, over the " +
                             std::to_string(cloudflare::kMaxObjectBytes) + " an upload may carry");
    auto put = cloudflare::r2_put_object(client, bucket, key, std::move(bytes), std::string(type));
    if (!put) {
      // Prefers the answer's own error sentence and falls back to the whole body as JSON, so the
      // reason is not lost.
      const json::Value* e = put.error().body.find("error");
      return fail(e && e->is_string() ? e->as_string() : json::write(put.error().body));
    }
    return {};
  };
}

Result<json::Value> record_outcome(const fs::path& root, std::string_view pid, std::string_view version,
                                                const ChannelOutcome& out) {
  // Listed afresh on each call: the patch below writes the whole `channels` array, and rows read
  // before the previous channel was recorded would drop that channel's entry.
  auto listed = collections::list(root, pid, "releases");
  if (!listed) return fail(std::move(listed.error().text));
  const json::Value* row = nullptr;
  for (const json::Value& r : *listed)
    if (record_version(r) == version) {
      row = &r;
      break;
    }
  if (!row) return fail("no release " + std::string(version));
  const std::string at = time::now_rfc3339();

  json::Array channels;
  // Keeps the other channels' entries, and any without a readable name, in their order. The new
  // entry goes last: recording r2 again over [r2, github] gives [github, r2].
  if (const json::Value* c = release_field(*row, "channels"); c && c->is_array())
    for (const json::Value& e : c->as_array()) {
      const json::Value* ch = e.is_object() ? e.find("channel") : nullptr;
      if (!(ch && ch->is_string() && ch->as_string() == out.channel)) channels.push_back(e);
    }
  channels.push_back(json::Object{{"channel", out.channel},
                                  {"status", out.status},
                                  {"url", out.url ? json::Value(*out.url) : json::Value()},
                                  {"detail", out.error ? json::Value(*out.error) : json::Value()},
                                  {"at", at}});

  std::vector<ArtifactRow> files = read_artifacts(*row);
  const bool published = out.status == "published";
  // Only a publish touches the copies. Items are matched to rows by name, so latest.json, which is
  // no release file, normally adds nothing.
  if (published)
    for (const UploadItem& item : out.items)
      for (ArtifactRow& f : files) {
        if (f.name != item.name) continue;
        // Removed before the new copy is added, so publishing again leaves one copy per channel
        // and does not pile them up.
        std::erase_if(f.hostedAt, [&](const Hosted& h) { return h.channel == out.channel; });
        // An item without its own address takes the outcome's, and an empty string if that is
        // unset too.
        f.hostedAt.push_back(Hosted{out.channel, !item.url.empty() ? item.url : out.url.value_or(""), std::nullopt, at});
        break;
      }
  json::Array rows;
  // The array is written whole even after a failure, then with the rows as they were read.
  for (const ArtifactRow& f : files) rows.push_back(json::to_value(f));

  json::Object fields{{"channels", json::Value(std::move(channels))}, {"artifacts", json::Value(std::move(rows))}};
  // A failed outcome leaves the stage out of the patch, so an earlier channel's "publish" stays in
  // place.
  if (published) fields.push_back("stage", "publish");
  const json::Value* id = row->find("id");
  json::Object request{{"fields", json::Value(std::move(fields))}};
  auto done = collections::patch(root, pid, "releases", id && id->is_string() ? id->as_string() : std::string(), request);
  if (!done) return fail(done.error().text.empty() ? done.error().diagnostic() : std::move(done.error().text));
  // The patch answer may wrap the record in "record"; otherwise the answer itself is returned.
  if (const json::Value* r = done->find("record"); r && r->is_object()) return *r;
  return std::move(*done);
}

}  // namespace rez::releases

/*
 * Sends a stored release to the requested or enabled remote channels and answers with one outcome
 * per channel. The release record, the pipeline spec and the channel list are settled first, and a
 * refusal there ends the call before a channel is touched. Both channels share one file reader,
 * which fetches bytes from the local Git server and checks them against the record. In a real run
 * an outcome is written to the release record before the next channel starts, and a journal entry
 * follows the last one; a dry run writes neither.
 */
#include "shipping/releases/publish.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "repo/forgejo/ci.hpp"
#include "pipeline/spec/spec.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/list.hpp"
#include "project/project_store/project.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/cloudflare.hpp"
#include "providers/cloudflare/r2.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/resolve/repo_report.hpp"
#include "shipping/releases/cut.hpp"
#include "shipping/releases/r2_channel.hpp"
#include "shipping/releases/github_channel.hpp"
#include "pipeline/version/version.hpp"
#include "store/digest/digest.hpp"

namespace rez::releases {

namespace fs = std::filesystem;

const json::Record<ReleasePublishBody>& ReleasePublishBody::json_record() {
  // Both fields may be left out, so a body of {} means a real publish to the channels the spec has
  // on.
  static const auto r = json::record<ReleasePublishBody>(
      "PublishBody", json::field("channels", &ReleasePublishBody::channels).defaulted(),
      json::field("dryRun", &ReleasePublishBody::dryRun).defaulted());
  return r;
}

namespace {

std::unexpected<api::Failure> refused(std::string sentence) {
  return std::unexpected(api::error_body(std::move(sentence)));
}

std::string text_field(const json::Value& record, const char* key) {
  // A missing field and one that is not a string both read as empty, which callers treat as not
  // set.
  const json::Value* v = release_field(record, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The file's copy on the machine's Git server, checked against its row.
Result<std::string> read_local_copy(const ArtifactRow& file) {
  const Hosted* local = nullptr;
  // The first local entry that has a path wins; a local entry without one is passed over, since
  // the download needs the path.
  for (const Hosted& h : file.hostedAt)
    if (h.channel == "local" && h.path) {
      local = &h;
      break;
    }
  if (!local) return fail("no copy on this machine's Git server");
  auto server = forgejo::server();
  if (!server) return std::unexpected(std::move(server.error()));
  // Two layers: the outer result carries a lookup error, the inner one is empty when no server is
  // configured.
  if (!*server) return fail("no Git server is set up on this machine");
  auto bytes = forgejo::download(**server, *local->path, cloudflare::kMaxObjectBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The size is compared first, so the hash is only computed for bytes of the right length. The
  // row's sha256 also goes into latest.json, so differing bytes must not go up under it.
  if (bytes->size() != file.size || store::digest::sha256_hex(*bytes) != file.sha256)
    return fail("the copy on the Git server does not match the release's size and sha256");
  return std::move(*bytes);
}

Uploader bucket_uploader() {
  auto creds = cloudflare::credentials();
  // Missing credentials give an uploader that fails when called, not a refusal. A dry run never
  // calls it and still shows its plan, and in a real run r2 reports "failed" while github still
  // gets its turn.
  if (!creds)
    return [](std::string_view, std::string_view, std::string, std::string_view) -> Status {
      return fail("Cloudflare is not set up on this machine (CLOUDFLARE_API_TOKEN, CLOUDFLARE_ACCOUNT_ID)");
    };
  auto client = cloudflare::Client::make(*creds);
  if (!client) {
    const json::Value* e = client.error().body.find("error");
    std::string why = e && e->is_string() ? e->as_string() : std::string("the Cloudflare client could not be made");
    return [why](std::string_view, std::string_view, std::string, std::string_view) -> Status { return fail(why); };
  }
  return r2_uploader(*client);
}

// The newest unless both it and the highest version read as numbers and
// it is lower.
bool is_newest(std::string_view version, const json::Array& records) {
  const auto mine = version::parse(version);
  if (!mine) return true;
  std::optional<version::Version> top;
  // Status plays no part: 1.2.0 is not the newest once 1.3.0 exists, even if that one is only cut.
  // Versions that do not parse are skipped.
  for (const json::Value& r : records)
    if (auto v = record_version(r))
      if (auto p = version::parse(*v))
        if (!top || std::tie(p->major, p->minor, p->patch) > std::tie(top->major, top->minor, top->patch)) top = *p;
  // Equality counts as newest, because the release's own row is among the records.
  return !top || std::tie(mine->major, mine->minor, mine->patch) >= std::tie(top->major, top->minor, top->patch);
}


}  // namespace

Result<json::Value, api::Failure> publish_release(const fs::path& root, std::string_view pid, std::string_view version,
                                                  const ReleasePublishBody& body) {
  const bool dry_run = body.dryRun;
  auto listed = collections::list(root, pid, "releases");
  if (!listed) return refused(std::move(listed.error().text));
  // Points into `listed`, which must stay alive and unchanged while the row is used.
  const json::Value* row = nullptr;
  for (const json::Value& r : *listed)
    if (record_version(r) == version) {
      row = &r;
      break;
    }
  const std::string v(version);
  if (!row) return refused("no such release: " + v);
  std::string status = text_field(*row, "status");
  if (status.empty()) status = "draft";
  // A dry run skips this check only, so an unverified release can be previewed but must still pass
  // the others.
  if (!dry_run && status != "verified")
    return refused("release " + v + " is " + status +
                   ", not verified \u2014 a channel gets what the pipeline published and checked. Wait for the release "
                   "job, or use dryRun to preview");
  auto meta = project::get_meta(root, pid);
  if (!meta) return refused(std::move(meta.error().message));
  auto folder = resolve::project_repo_path(meta->repo, meta->working_dir, pid);
  if (!folder) return refused("this project has no pipeline");
  auto loaded = pipeline_spec::load(fs::path(*folder));
  if (!loaded) return refused(std::move(loaded.error().message));
  if (!*loaded) return refused("this project has no pipeline");
  const pipeline::PipelineSpec& spec = **loaded;
  PublishedRelease release{v, text_field(*row, "tag"), read_artifacts(*row)};
  // With no files publish_r2 would have nothing to fail on and would report "published".
  if (release.files.empty()) return refused("release " + v + " has no files to publish");

  std::vector<std::string> channels;
  // A list in the request replaces the spec's choice, even when empty, which is then refused. A
  // named channel that is off passes here; for r2, plan_r2 turns that into a failed outcome.
  if (body.channels) channels = *body.channels;
  else {
    if (spec.channels.r2.enabled) channels.push_back("r2");
    if (spec.channels.github.enabled) channels.push_back("github");
  }
  if (channels.empty()) return refused("no channel is on for this project \u2014 switch r2 or github on in Ship > Pipeline");
  // The whole list is checked before the loop below, so ["r2","s3"] sends nothing to r2 either.
  for (const std::string& c : channels)
    if (c != "r2" && c != "github") return refused("no channel '" + c + "' \u2014 r2 or github");
  const bool newest = is_newest(version, *listed);
  const std::string commit = text_field(*row, "commit");
  const GithubRelease github_release{v, release.tag, text_field(*row, "notes"),
                                     commit.empty() ? std::nullopt : std::optional<std::string>(commit), release.files};

  json::Array outcomes;
  for (const std::string& c : channels) {
    ChannelOutcome out =
        c == "r2" ? publish_r2(spec, release, newest, &read_local_copy, dry_run, bucket_uploader())
                  : publish_github(spec, github_release, &read_local_copy, dry_run, github_calls());
    // Recorded at once, so a finished channel is on the release before the next one starts. If the
    // record cannot be written, the remaining channels are not started.
    if (!dry_run)
      if (auto recorded = record_outcome(root, pid, version, out); !recorded)
        return refused(std::move(recorded.error().message));
    outcomes.push_back(json::to_value(out));
  }
  if (!dry_run) {
    json::Array names;
    // The journal names the channels attempted, whatever their outcomes were.
    for (const std::string& c : channels) names.push_back(c);
    json::Object args{{"version", v}, {"channels", json::Value(std::move(names))}};
    if (auto ok = changelog::append(root, pid, "pipeline_publish", json::Value(std::move(args))); !ok)
      return refused(std::move(ok.error().message));
  }
  return json::Value(json::Object{{"version", v}, {"dryRun", dry_run}, {"outcomes", json::Value(std::move(outcomes))}});
}

}  // namespace rez::releases

/*
 * Puts an APK on an attached device, either from a recorded release or from a build in the Git
 * server's package registry. Both ways find the entry, settle on a file and its SHA-256, get a
 * local copy through a cache under the project's folder, and hand it to the Device passed in.
 * kept_file guards the cache: a copy counts when its hash matches, and a download that does not
 * match is deleted. The install functions turn a failed step into a refusal that carries its
 * sentence.
 */
#include "shipping/device_installs/device_installs.hpp"

#include <system_error>

#include "base/json/record.hpp"
#include "local/emulator/apks.hpp"
#include "local/emulator/emulator.hpp"
#include "repo/forgejo/ci.hpp"
#include "repo/forgejo/remotes.hpp"
#include "repo/forgejo/manifest.hpp"
#include "pipeline/spec/spec.hpp"
#include "project/collections/list.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"
#include "shipping/releases/cut.hpp"
#include "shipping/releases/list.hpp"
#include "shipping/releases/r2_channel.hpp"

namespace rez::device_installs {

namespace fs = std::filesystem;

// The record is built on the first call and kept for the life of the program, so the returned
// reference stays valid. serial alone may be left out of a body.
const json::Record<InstallBody>& InstallBody::json_record() {
  static const auto r = json::record<InstallBody>("InstallBody", json::field("name", &InstallBody::name),
                                                  json::field("serial", &InstallBody::serial).defaulted());
  return r;
}

const json::Record<BuildInstallBody>& BuildInstallBody::json_record() {
  static const auto r = json::record<BuildInstallBody>(
      "BuildInstallBody", json::field("version", &BuildInstallBody::version),
      json::field("name", &BuildInstallBody::name),
      json::field("serial", &BuildInstallBody::serial).defaulted());
  return r;
}

namespace {

std::unexpected<api::Failure> refused(std::string sentence) {
  return std::unexpected(api::error_body(std::move(sentence)));
}

// The hash becomes a folder name in the cache, so nothing but 64 lower-case hex digits may pass.
bool lower_hex_sha(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool plain_build_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The SHA-256 of a regular file that is not a link; none when it cannot
// be read.
std::optional<std::string> hash_of_file(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a good file does not count. A missing
  // file takes the same way out and reads as no copy.
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
  auto sum = forgejo::sha256_file(p);
  if (!sum) return std::nullopt;
  return std::move(*sum);
}

std::string mismatch(std::string_view name, std::string_view actual, std::string_view expected) {
  return std::string(name) + " hashes to " + std::string(actual) + " on the server, the manifest says " +
         std::string(expected) + " \u2014 it was not kept";
}

std::string only_apk(std::string_view name, std::string_view kind) {
  return std::string(name) + " is a " + std::string(kind) + " \u2014 only an APK goes on a device";
}

// The cached copy when it still hashes to `sha256` (no network call), else
// the download into the cache, kept only when it hashes to `sha256`.
Result<fs::path> kept_file(const fs::path& root, std::string_view project, std::string_view sha256,
                           std::string_view name, const forgejo::Server& server, std::string_view path) {
  auto at = build_cache_path(root, project, sha256, name);
  if (!at) return at;
  // The bytes are hashed again on each use, so a copy damaged on disk is fetched anew and not
  // installed.
  if (auto have = hash_of_file(*at); have && *have == sha256) return at;
  std::error_code ec;
  // Clears away a stale copy or a link, so the download does not write into it or through it.
  fs::remove(*at, ec);
  auto got = forgejo::download_to_file(server, path, *at);
  if (!got) return std::unexpected(std::move(got.error()));
  if (got->sha256 != sha256) {
    // Removed before the refusal, so that wrong content does not stay under a folder named after
    // the right hash.
    fs::remove(*at, ec);
    return fail(mismatch(name, got->sha256, sha256));
  }
  return at;
}

// The last step of both ways in: the caller has already matched the file's hash and picked the
// serial. sha256 is repeated in the answer as given and not computed again.
Result<json::Value, api::Failure> installed(const Device& device, const std::string& serial, const fs::path& file,
                                            std::string_view name, std::string_view sha256) {
  auto output = device.install(serial, file);
  if (!output) return refused(std::move(output.error().message));
  json::Object out;
  out.push_back("ok", true);
  out.push_back("serial", serial);
  out.push_back("file", std::string(name));
  out.push_back("sha256", std::string(sha256));
  out.push_back("output", *output);
  return json::Value(std::move(out));
}

struct Registry {
  forgejo::Link link;
  std::string app;
};

// The pipeline's app and the project's repository on the Git server.
Result<Registry> registry_of(const fs::path& root, std::string_view project) {
  // Each step needs an earlier one: the project's record leads to the repository folder, the
  // folder holds the pipeline with its app name, and the same folder gives the remote.
  auto meta = project::get_meta(root, project);
  if (!meta) return fail(std::move(meta.error().message));
  auto folder = resolve::project_repo_path(meta->repo, meta->working_dir, project);
  if (!folder) return fail(std::move(folder.error().message));
  auto loaded = pipeline_spec::load(fs::path(*folder));
  if (!loaded) return fail(std::move(loaded.error().message));
  // Two levels of result: the outer one says the pipeline could not be loaded, the empty inner one
  // that there is none.
  if (!*loaded) return fail("this project has no pipeline");
  auto link = forgejo::preset_remote_check(Result<fs::path>(fs::path(*folder)));
  if (!link) return std::unexpected(std::move(link.error()));
  return Registry{std::move(*link), (*loaded)->app};
}

}  // namespace

Result<fs::path> build_cache_path(const fs::path& root, std::string_view project, std::string_view sha256,
                                  std::string_view name) {
  // Both values become path parts, so they are checked before the join. With the hash as a folder,
  // files of the same name but different content lie side by side.
  if (!lower_hex_sha(sha256) || !releases::plain_file_name(name)) return fail("not a hash and a file name this stores");
  return root / std::string(project) / "pipeline" / "builds" / std::string(sha256) / std::string(name);
}

// The install functions reach a device through these two calls alone, so another pair works with
// them just as well.
Device emulator_device() {
  Device d;
  d.pick = [](const std::optional<std::string>& serial) -> Result<std::string> {
    return emulator::pick_device(emulator::state(), serial);
  };
  d.install = [](std::string_view serial, const fs::path& apk) -> Result<std::string> {
    return emulator::adb_install(emulator::state(), serial, apk);
  };
  return d;
}

Result<json::Array> attached_devices() {
  auto& st = emulator::state();
  auto [env, sdk] = emulator::discover(st);
  auto devices = emulator::adb_devices(st, sdk);
  if (!devices) return std::unexpected(std::move(devices.error()));
  json::Array out;
  for (const auto& d : *devices) {
    json::Object o{{"serial", d.serial}, {"state", d.state}};
    if (d.avd) o.push_back("avd", *d.avd);
    out.emplace_back(std::move(o));
  }
  return out;
}

Result<json::Value, api::Failure> install_release(const fs::path& root, std::string_view project,
                                                  std::string_view version, const InstallBody& body,
                                                  const Device& device) {
  const std::string v(version);
  auto listed = collections::list(root, project, "releases");
  if (!listed) return refused(std::move(listed.error().text));
  const json::Value* row = nullptr;
  for (const json::Value& r : *listed)
    if (releases::record_version(r) == v) {
      row = &r;
      break;
    }
  if (!row) return refused("no such release: " + v);
  std::optional<releases::ArtifactRow> file;
  for (auto& a : releases::read_artifacts(*row))
    if (a.name == body.name) {
      file = std::move(a);
      break;
    }
  if (!file) return refused("release " + v + " has no file " + body.name);
  const json::Value* tagv = releases::release_field(*row, "tag");
  const std::string tag = tagv && tagv->is_string() ? tagv->as_string() : std::string();
  if (tag.empty()) return refused("release " + v + " has no tag to fetch " + body.name + " from");
  if (file->kind != "apk") return refused(only_apk(file->name, file->kind));
  // Picked before the download, so a missing device is reported without fetching anything.
  auto serial = device.pick(body.serial);
  if (!serial) return refused(std::move(serial.error().message));

  // A copy kept earlier that still hashes right needs no server at all.
  auto at = build_cache_path(root, project, file->sha256, file->name);
  if (!at) return refused(std::move(at.error().message));
  // The hash is tried here before kept_file tries it again, because the lookups in between need
  // the repository and the server; a good copy skips them all.
  if (auto have = hash_of_file(*at); !have || *have != file->sha256) {
    auto meta = project::get_meta(root, project);
    if (!meta) return refused(std::move(meta.error().message));
    auto folder = resolve::project_repo_path(meta->repo, meta->working_dir, project);
    if (!folder) return refused(std::move(folder.error().message));
    auto link = forgejo::preset_remote_check(Result<fs::path>(fs::path(*folder)));
    if (!link) return refused(std::move(link.error().message));
    auto release = forgejo::release_by_tag(*link, tag);
    if (!release) return refused(std::move(release.error().message));
    if (!*release) return refused("the Git server has no release " + tag);
    const forgejo::ReleaseAsset* asset = nullptr;
    for (const auto& a : (*release)->assets)
      if (a.name == file->name) {
        asset = &a;
        break;
      }
    if (!asset) return refused("the release " + tag + " has no file " + file->name);
    // The expected hash comes from the release record and not from the server's answer, so an
    // asset replaced under the same name and tag is refused.
    auto kept = kept_file(root, project, file->sha256, file->name, link->server, asset->path);
    if (!kept) return refused(std::move(kept.error().message));
  }
  // kept_file writes to the same path that at holds, so with or without a download the checked
  // file lies there.
  return installed(device, *serial, *at, file->name, file->sha256);
}

Result<json::Value, api::Failure> list_builds(const fs::path& root, std::string_view project) {
  auto reg = registry_of(root, project);
  if (!reg) return refused(std::move(reg.error().message));
  auto builds = forgejo::list_generic_packages(reg->link.server, reg->link.repo.owner, reg->app, 10);
  if (!builds) return refused(std::move(builds.error().message));
  json::Array rows;
  for (const auto& b : *builds) rows.push_back(json::to_value(b));
  json::Object out;
  out.push_back("app", reg->app);
  out.push_back("builds", json::Value(std::move(rows)));
  return json::Value(std::move(out));
}

Result<json::Value, api::Failure> install_build(const fs::path& root, std::string_view project,
                                                const BuildInstallBody& body, const Device& device) {
  // Checked before anything is looked up, so an ill-formed request costs no call to the server.
  if (!releases::plain_file_name(body.name) || !plain_build_version(body.version))
    return refused("not a build version and file name");
  auto reg = registry_of(root, project);
  if (!reg) return refused(std::move(reg.error().message));
  auto builds = forgejo::list_generic_packages(reg->link.server, reg->link.repo.owner, reg->app, 20);
  if (!builds) return refused(std::move(builds.error().message));
  // build points into builds and file into build, so builds must outlive both.
  const forgejo::PackageVersion* build = nullptr;
  for (const auto& b : *builds)
    if (b.version == body.version) {
      build = &b;
      break;
    }
  if (!build) return refused("no registry build " + body.version);
  const forgejo::PackageFile* file = nullptr;
  for (const auto& f : build->files)
    if (f.name == body.name) {
      file = &f;
      break;
    }
  if (!file) return refused("build " + body.version + " has no file " + body.name);
  // The name's ending decides here, where install_release goes by the recorded kind. The test is
  // case-sensitive: "app.APK" is refused as "other".
  if (!file->name.ends_with(".apk")) return refused(only_apk(file->name, "other"));
  auto kept = kept_file(root, project, file->sha256, file->name, reg->link.server, file->path);
  if (!kept) return refused(std::move(kept.error().message));
  // Unlike in install_release, the device is picked after the file is kept, so a try without a
  // device still leaves the copy for the next one.
  auto serial = device.pick(body.serial);
  if (!serial) return refused(std::move(serial.error().message));
  return installed(device, *serial, *kept, file->name, file->sha256);
}

}  // namespace rez::device_installs

REZ_JSON_RECORD(rez::device_installs::InstallBody);
REZ_JSON_RECORD(rez::device_installs::BuildInstallBody);

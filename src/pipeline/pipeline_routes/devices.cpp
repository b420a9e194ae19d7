// A manual-test session's device work: the screen of a device kept as a
// step's screenshot, and the session's Android package put on a device of
// its target. The device tools run outside the sessions lock; each outcome
// is one change of the session.
#include <variant>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "local/emulator/apks.hpp"
#include "local/emulator/emulator.hpp"
#include "repo/forgejo/ci.hpp"
#include "repo/forgejo/remotes.hpp"
#include "repo/forgejo/manifest.hpp"
#include "pipeline/pipeline_routes/answer.hpp"
#include "pipeline/pipeline_routes/bodies.hpp"
#include "pipeline/pipeline_routes/sessions.hpp"
#include "pipeline/session_shots/session_shots.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::pipeline_routes {

namespace {

namespace fs = std::filesystem;
using SessionAnswer = Result<json::Value, api::Failure>;

SessionAnswer answer_of(const Result<test_sessions::Session>& s) {
  if (!s) return failed(s.error().message);
  return test_sessions::answer(*s);
}

SessionAnswer capture_shot(api::Context& cx, const CaptureBody& body, const api::Project& project,
                           const api::Param<"sid">& sid) {
  const fs::path& root = cx.state().root;
  auto session = test_sessions::get(root, project.id, sid.value);
  if (!session) return failed(session.error().message);
  std::optional<std::string> serial = body.serial;
  if (!serial && session->device.serial) serial = session->device.serial;
  emulator::EmulatorState& st = emulator::state();
  auto picked = emulator::pick_device(st, serial);
  if (!picked) return failed(picked.error().message);
  auto screen = emulator::capture_screen(st, *picked, std::nullopt);
  if (!screen) return failed(screen.error().message);
  const auto* frame = std::get_if<emulator::Frame>(&*screen);
  if (!frame || !frame->png) return failed("the device answered 'not modified' to a first frame");
  if (auto ok = session_shots::check_png(*frame->png); !ok) return failed(ok.error().message);
  return answer_of(test_sessions::attach_shot(root, project.id, sid.value, body.item, *frame->png));
}

// The build's APK from the release of the session's tag on the machine's
// Git server, checked against its digest and kept in the build store.
Result<fs::path> release_apk(const fs::path& root, std::string_view project_id, const test_sessions::Session& s) {
  const test_sessions::ArtifactRow& build = *s.build;
  auto local = forgejo::build_file_path(root, project_id, build.sha256, build.name);
  if (!local) return std::unexpected(local.error());
  if (auto have = forgejo::sha256_file(*local); have && *have == build.sha256) return *local;
  auto p = project_reads::get(root, project_id);
  if (!p) return std::unexpected(p.error());
  auto link = forgejo::preset_remote_check(resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id));
  if (!link) return std::unexpected(link.error());
  auto release = forgejo::release_by_tag(*link, s.tag);
  if (!release) return std::unexpected(release.error());
  if (!*release) return fail("the Git server has no release " + s.tag);
  for (const forgejo::ReleaseAsset& a : (*release)->assets)
    if (a.name == build.name) {
      if (auto got = forgejo::download_verified(link->server, a.path, *local, build.sha256); !got)
        return std::unexpected(got.error());
      return *local;
    }
  return fail("the release " + s.tag + " has no file " + build.name);
}

}  // namespace

Result<std::string> device_for_target(std::string_view target, const std::vector<std::string>& serials) {
  if (target == "emulator") {
    for (const std::string& s : serials)
      if (s.size() > 9 && s.starts_with("emulator-")) return s;
    return fail("no emulator is running — start one from the Emulator tab (or POST /api/emulator/start)");
  }
  if (target == "phone") {
    for (const std::string& s : serials)
      if (!s.starts_with("emulator-")) return s;
    return fail("no phone is connected over adb (USB debugging on, `adb devices` lists it)");
  }
  return fail("the target is the browser: open the preview and DevTools instead of a device");
}

Result<test_sessions::Session> install_on_device(const fs::path& root, std::string_view project_id,
                                                  std::string_view sid, const std::optional<std::string>& serial) {
  auto session = test_sessions::get(root, project_id, sid);
  if (!session) return std::unexpected(session.error());
  const auto record = [&](std::string state, std::optional<std::string> on, std::string detail) {
    test_sessions::Device d;
    d.state = std::move(state);
    d.serial = std::move(on);
    d.detail = std::move(detail);
    d.at = time::now_rfc3339();
    return test_sessions::set_device(root, project_id, sid, std::move(d));
  };
  if (!session->build || session->build->kind != "apk")
    return record("skipped", std::nullopt, "the build has no APK to put on a device");
  emulator::EmulatorState& st = emulator::state();
  std::string device;
  if (serial) {
    device = *serial;
  } else {
    auto [env, sdk] = emulator::discover(st);
    if (!sdk.found) return record("skipped", std::nullopt, std::string(emulator::kNoSdk));
    auto listed = emulator::adb_devices(st, sdk);
    if (!listed) return record("skipped", std::nullopt, listed.error().message);
    std::vector<std::string> serials;
    for (const emulator::AdbDevice& d : *listed)
      if (d.state == "device") serials.push_back(d.serial);
    auto chosen = device_for_target(session->target, serials);
    if (!chosen) return record("skipped", std::nullopt, chosen.error().message);
    device = std::move(*chosen);
  }
  auto apk = release_apk(root, project_id, *session);
  if (!apk) return record("failed", device, apk.error().message);
  auto installed = emulator::adb_install(st, device, *apk);
  if (!installed) return record("failed", device, installed.error().message);
  return record("installed", device, session->build->name + " installed");
}

namespace {

SessionAnswer install_build(api::Context& cx, const InstallBody& body, const api::Project& project,
                            const api::Param<"sid">& sid) {
  return answer_of(install_on_device(cx.state().root, project.id, sid.value, body.serial));
}

}  // namespace

void device_routes(api::Routes& routes) {
  routes.post("/api/projects/:id/pipeline/sessions/:sid/capture", &capture_shot);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/install", &install_build);
}

}  // namespace rez::pipeline_routes

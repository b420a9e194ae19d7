/*
 * Takes a session from its build to the release: the APK is put on a device, the session is
 * decided and reported, and the workflow is dispatched. The functions work on copies from get()
 * and store results through set_device, set_resume and decide, so the sessions lock is not held
 * during adb or Git server calls. Install and dispatch keep a failed attempt on the session and
 * return that session as a success. apply_inbox_answers runs mark, finish and dispatch_release in
 * this order, because a pass is refused while steps are untried and a dispatch is refused before
 * the pass.
 */
#include "pipeline/test_sessions/steps.hpp"

#include <algorithm>
#include <mutex>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "local/emulator/apks.hpp"
#include "local/emulator/emulator.hpp"
#include "pipeline/session_release/session_release.hpp"
#include "pipeline/test_sessions/open_run.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"
#include "repo/forgejo/ci.hpp"
#include "repo/forgejo/manifest.hpp"
#include "repo/forgejo/remotes.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::test_sessions {

namespace {

namespace fs = std::filesystem;

// Dispatches never overlap: the check "already started" and the storing of
// the outcome stand together. The sessions lock is not held meanwhile.
std::mutex& dispatch_lock() {
  // One mutex for the whole process, shared by all projects.
  static std::mutex m;
  return m;
}

// The build's APK from the release of the session's tag on the machine's
// Git server, checked against its digest and kept in the build store.
Result<fs::path> release_apk(const fs::path& root, std::string_view project_id, const Session& s) {
  // `build` must have a value here; install_on_device checks that before it calls.
  const ArtifactRow& build = *s.build;
  auto local = forgejo::build_file_path(root, project_id, build.sha256, build.name);
  if (!local) return std::unexpected(local.error());
  // A copy already in the store is hashed again before use, so a damaged one is fetched anew; a
  // match needs neither the project nor the Git server.
  if (auto have = forgejo::sha256_file(*local); have && *have == build.sha256) return *local;
  auto p = project_reads::get(root, project_id);
  if (!p) return std::unexpected(p.error());
  auto link = forgejo::preset_remote_check(resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id));
  if (!link) return std::unexpected(link.error());
  auto release = forgejo::release_by_tag(*link, s.tag);
  if (!release) return std::unexpected(release.error());
  // Two layers: an error means the lookup failed, an empty value that it worked and found no
  // release for the tag.
  if (!*release) return fail("the Git server has no release " + s.tag);
  for (const forgejo::ReleaseAsset& a : (*release)->assets)
    if (a.name == build.name) {
      if (auto got = forgejo::download_verified(link->server, a.path, *local, build.sha256); !got)
        return std::unexpected(got.error());
      return *local;
    }
  return fail("the release " + s.tag + " has no file " + build.name);
}

std::mutex& filer_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only under filer_mutex(); it starts empty, which means no report is filed.
ReportFiler& filer_slot() {
  static ReportFiler f;
  return f;
}

}  // namespace

void set_report_filer(ReportFiler filer) {
  std::lock_guard lock(filer_mutex());
  filer_slot() = std::move(filer);
}

Result<std::string> device_for_target(std::string_view target, const std::vector<std::string>& serials) {
  if (target == "emulator") {
    // The prefix "emulator-" is nine characters long, so the size check asks for something after
    // it: "emulator-5554" is taken, a bare "emulator-" is not.
    for (const std::string& s : serials)
      if (s.size() > 9 && s.starts_with("emulator-")) return s;
    return fail("no emulator is running — start one from the Emulator tab (or POST /api/emulator/start)");
  }
  if (target == "phone") {
    for (const std::string& s : serials)
      if (!s.starts_with("emulator-")) return s;
    return fail("no phone is connected over adb (USB debugging on, `adb devices` lists it)");
  }
  // Reached by any target other than "emulator" and "phone".
  return fail("the target is the browser: open the preview and DevTools instead of a device");
}

Result<Session> install_on_device(const fs::path& root, std::string_view project_id,
                                                  std::string_view sid, const std::optional<std::string>& serial) {
  auto session = get(root, project_id, sid);
  if (!session) return std::unexpected(session.error());
  // Stores the outcome and returns the updated session. "skipped" means no device was tried,
  // "failed" that one was chosen but the APK could not be fetched or installed.
  const auto record = [&](std::string state, std::optional<std::string> on, std::string detail) {
    Device d;
    d.state = std::move(state);
    d.serial = std::move(on);
    d.detail = std::move(detail);
    d.at = time::now_rfc3339();
    return set_device(root, project_id, sid, std::move(d));
  };
  if (!session->build || session->build->kind != "apk")
    return record("skipped", std::nullopt, "the build has no APK to put on a device");
  emulator::EmulatorState& st = emulator::state();
  std::string device;
  // A given serial is used as it is, without a look at the target or the attached devices; a wrong
  // one shows up as a failed install.
  if (serial) {
    device = *serial;
  } else {
    auto [env, sdk] = emulator::discover(st);
    if (!sdk.found) return record("skipped", std::nullopt, std::string(emulator::kNoSdk));
    auto listed = emulator::adb_devices(st, sdk);
    if (!listed) return record("skipped", std::nullopt, listed.error().message);
    // adb also lists devices that are offline or unauthorized; only those in state "device" take
    // an install.
    std::vector<std::string> serials;
    for (const emulator::AdbDevice& d : *listed)
      if (d.state == "device") serials.push_back(d.serial);
    auto chosen = device_for_target(session->target, serials);
    if (!chosen) return record("skipped", std::nullopt, chosen.error().message);
    device = std::move(*chosen);
  }
  // Fetched only once a device is known, so a skipped install downloads nothing.
  auto apk = release_apk(root, project_id, *session);
  if (!apk) return record("failed", device, apk.error().message);
  auto installed = emulator::adb_install(st, device, *apk);
  if (!installed) return record("failed", device, installed.error().message);
  return record("installed", device, session->build->name + " installed");
}

Result<Session> dispatch_release(const fs::path& root, std::string_view project_id,
                                                std::string_view sid) {
  // Held until set_resume has stored the outcome; otherwise two callers could both find no resume
  // and start the workflow twice.
  std::lock_guard lock(dispatch_lock());
  auto s = get(root, project_id, sid);
  if (!s) return s;
  if (s->status != "passed")
    return fail("session " + std::string(sid) + " is " + s->status + ": only a passed session resumes the release");
  // A resume with an error does not count as started, so a refused dispatch can be tried again.
  // One without an error blocks a second start even when no run id is known.
  if (s->resume && !s->resume->error)
    return fail("the release run was already started" +
                (s->resume->run_id ? " (run " + std::to_string(*s->resume->run_id) + ")" : std::string()) +
                " — it is not started twice");
  // Errors from here to the project lookup are returned without touching the session's `resume`.
  if (auto ok = session_release::check_dispatchable(s->tag, s->sha); !ok) return std::unexpected(ok.error());
  auto p = project_reads::get(root, project_id);
  if (!p) return std::unexpected(p.error());
  Resume resume;
  resume.workflow = std::string(session_release::kReleaseWorkflow);
  resume.git_ref = s->tag;
  auto link = forgejo::preset_remote_check(resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id));
  // A missing remote is turned into the same kind of failure as a refused dispatch, so both end up
  // in `resume.error`.
  Result<std::optional<std::uint64_t>> started =
      link ? forgejo::dispatch_workflow(*link, session_release::kReleaseWorkflow, s->tag,
                                           json::Object{{"tag", s->tag}, {"sha", s->sha}, {"session", s->id}})
           : Result<std::optional<std::uint64_t>>(std::unexpected(link.error()));
  if (started) {
    resume.at = time::now_rfc3339();
    // The server may accept without naming a run; `run_id` then stays empty.
    if (*started) resume.run_id = static_cast<std::int64_t>(**started);
  } else {
    resume.error = started.error().message;
  }
  return set_resume(root, project_id, sid, std::move(resume));
}

Result<Finished> finish(const fs::path& root, std::string_view project_id, std::string_view sid, bool pass,
                        std::string_view note, std::string_view by) {
  // Decided first: a refused decision returns here and files no report.
  auto decided = decide(root, project_id, sid, pass, note, by);
  if (!decided) return std::unexpected(std::move(decided.error()));
  ReportFiler file;
  {
    std::lock_guard lock(filer_mutex());
    // Copied under the lock and called after it, so a slow filer does not hold up
    // set_report_filer.
    file = filer_slot();
  }
  // Must run before the next line moves the session out of `decided`.
  json::Value release = file ? file(root, project_id, *decided, note) : json::Value();
  return Finished{std::move(*decided), std::move(release)};
}

Result<std::vector<std::string>> apply_inbox_answers(const fs::path& root, std::string_view project_id) {
  auto file = load_all(root, project_id);
  if (!file) return std::unexpected(file.error());
  const AnswerReader read = answer_reader();
  std::vector<std::string> decided;
  if (!read) return decided;
  for (const Session& s : file->sessions) {
    // `file` is a snapshot taken before the loop. A notice keeps a session out of later rounds
    // until mark_step or decide clears it.
    if (s.status != "open" || !s.ask || s.notice) continue;
    auto answer = read(root, project_id, *s.ask);
    if (!answer || answer->status != "answered") continue;
    const std::string by = answer->answered_by + " (Inbox)";
    const auto chose = [&](std::string_view id) {
      return std::find(answer->option_ids.begin(), answer->option_ids.end(), id) != answer->option_ids.end();
    };
    // A pass from anyone but the person falls through to the check for "fail"; if that was not
    // chosen either, the session stays open.
    if (chose("pass") && answer->by_person) {
      // Failed steps are left as they are, so they still block the pass. With it_1 failed and it_2
      // untried, it_2 is marked passed, finish() refuses over the one failure, and the session
      // gets a notice.
      for (const Item& item : s.items)
        if (item.status == "todo")
          (void)mark(root, project_id, s.id, item.id, "pass", std::string("passed by the Inbox answer"), by);
      auto passed = finish(root, project_id, s.id, true, "", by);
      if (!passed) {
        (void)set_notice(root, project_id, s.id,
                                        "The Inbox answer 'Passed' was not applied: " + passed.error().message);
        continue;
      }
      (void)dispatch_release(root, project_id, s.id);
      // Counted as decided whatever the dispatch returned, since the pass stands on its own.
      decided.push_back(s.id);
    } else if (chose("fail")) {
      // decide() refuses a fail without a failed step or a note, so a missing or blank text is
      // replaced by a fixed one.
      const std::string note = answer->text && !text::trim(*answer->text).empty() ? *answer->text : "failed in the Inbox";
      if (!finish(root, project_id, s.id, false, note, by)) continue;
      decided.push_back(s.id);
    }
  }
  return decided;
}

}  // namespace rez::test_sessions

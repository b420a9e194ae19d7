/*
 * Turns HTTP calls about sync into calls on the engine, the root's store, the target functions and
 * the bundle jobs, and turns their results into JSON answers. A handler runs its checks first and
 * stops at the first that fails; the order decides which status a caller sees when several would
 * fail, and most handlers do no work before the checks pass. Handlers keep no state of their own:
 * settings, targets and the schedule live in the store's machine database, and the engine holds
 * what is running. A change is written to the store first and the engine is told afterwards. The
 * router at the end ties paths to handlers.
 */
#include "data_sync/data_sync_api/routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"
#include "base/fault/fault.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "data_sync/bundles/export_job.hpp"
#include "data_sync/bundles/records.hpp"
#include "data_sync/bundles/follow.hpp"
#include "data_sync/bundles/import.hpp"
#include "data_sync/bundles/trust.hpp"
#include "data_sync/data_sync_api/bodies.hpp"
#include "data_sync/data_sync_api/conflicts.hpp"
#include "data_sync/data_sync_api/guarded.hpp"
#include "data_sync/device/device.hpp"
#include "data_sync/data_sync_api/report.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/selection/selection.hpp"
#include "data_sync/settings/settings.hpp"
#include "data_sync/sync_loop/report.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"
#include "repo/repo_sync/state.hpp"
#include "store/handle/handle.hpp"
#include "sync/git/git.hpp"
#include "sync/guard/scan.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/runner/remote_address.hpp"
#include "data_sync/data_sync_api/sync_guard.hpp"
#include "sync/runner/turn.hpp"
#include "sync/schedule/schedule.hpp"
#include "sync/targets/targets.hpp"
#include "control/errors/errors.hpp"

namespace rez::data_sync_api {

namespace fs = std::filesystem;
using sync::targets::TargetInput;

namespace {

// One null shared by the answers that need to show a member without a value, so the member stays
// present instead of being dropped.
const json::Value kNull(nullptr);

// Every failure of the sync API: its status and {"error": sentence}.
api::Failure as_failure(const Refused& r) {
  return api::error_body(r.status, r.sentence);
}

// An optional body: missing, not JSON or not of the record's shape is none.
template <class T>
T optional_body(const api::Context& cx) {
  // The read error is dropped on purpose of the contract above, so a broken body acts like an
  // empty one: on /api/sync/now it becomes a request that names no project. Use this only where a
  // default-made T is a sensible request.
  auto r = json::read<T>(cx.request().body);
  return r ? std::move(*r) : T{};
}

// A reference into the context's state, not a copy; it must not outlive that state.
const fs::path& root_of(const api::Context& cx) { return cx.state().root; }

Result<void, api::Failure> window_only(std::string_view what) {
  // Goes by the caller's current name. window_decides further down asks actor::caller_is_window()
  // instead, so the two checks are not interchangeable.
  if (auto refused = require_window_client(actor::current_name(), what)) return std::unexpected(as_failure(*refused));
  return {};
}
Result<void, api::Failure> person_decides(std::string_view what) {
  // Hands person_only the answer to "is the caller the person"; window_decides hands the same
  // function a narrower answer.
  if (auto refused = person_only(actor::caller_is_person(), what)) return std::unexpected(as_failure(*refused));
  return {};
}
Result<void, api::Failure> v2_project(const api::Context& cx, const std::string& id) {
  // Run this before the id is used as a folder name: sync_with_remote joins it to the root without
  // looking at it again.
  if (auto refused = require_v2_project(root_of(cx), id)) return std::unexpected(as_failure(*refused));
  return {};
}
Result<void, api::Failure> engine() {
  // Whether the engine runs and whether sync is switched on are separate questions. Handlers that
  // ask both ask this one first, so a process without an engine answers 503 rather than telling
  // the user to switch sync on.
  if (!data_sync::started()) return std::unexpected(as_failure(kNoEngine));
  return {};
}
Result<void, api::Failure> switched_on() {
  // Asked only by handlers that need sync to be on. Changing targets or the schedule works while
  // it is off, and focus_route treats off as nothing to do.
  if (!data_sync::enabled()) return std::unexpected(as_failure(kSyncOff));
  return {};
}
Result<store::RegistryPtr, api::Failure> root_store(const api::Context& cx) {
  // The caller must keep the returned pointer in a local for as long as it uses the machine
  // database, because handlers work with references reached through it.
  auto reg = store::open_cached(root_of(cx));
  if (!reg) return std::unexpected(as_failure({500, reg.error()}));
  return std::move(*reg);
}

// Evaluates the check once and returns its failure from the enclosing function. The variable lives
// inside the if, so several uses in one function do not clash. It expands to a bare if statement,
// so put braces around it when it is the body of another if.
#define REZ_TRY(expr)                                        \
  if (auto rez_try_ = (expr); !rez_try_) {                   \
    return std::unexpected(std::move(rez_try_.error()));     \
  }

// ---------------------------------------------------------------- status, switch

Answer status_route(api::Context& cx) { return status_report(root_of(cx)); }

Answer enable_route(api::Context& cx, const EnableBody& body) {
  // Order matters from here on: whatever can refuse comes before the switch is turned, so a failed
  // git, store or device step leaves sync as it was.
  REZ_TRY(person_decides("switching sync on or off"));
  REZ_TRY(engine());
  // Switching off returns before git, the store and the device key are looked at, so it still
  // works on a machine where one of those fails.
  if (!body.enabled) {
    if (auto off = data_sync::set_enabled(false); !off) return std::unexpected(as_failure({500, off.error()}));
    return json::Value(json::Object{{"enabled", false}});
  }
  // Stops only when git's error carries a message; that message becomes the 400 sentence. An error
  // with an empty message does not stop the switch.
  if (auto git = sync::git::version(); !git && !git.error().message.empty())
    return std::unexpected(as_failure({400, git.error().message}));
  // reg keeps the store open for the rest of the function; db below is a reference into it.
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  store::store_db::StoreDb& db = *(*reg)->machine_db;
  // The device must be on record before sync goes on; its id and where its key is kept are also
  // part of the answer.
  auto device = ensure_device(db);
  if (!device) return std::unexpected(as_failure({500, device.error()}));
  // The name is stored before the repositories are set up. A blank one, such as "   ", is trimmed
  // to nothing and leaves the stored person unchanged instead of erasing it.
  if (body.person) {
    const std::string person(text::trim(*body.person));
    if (!person.empty())
      if (auto st = store::store_db::put_setting(db, "sync.person", person); !st)
        return std::unexpected(as_failure({500, store::store_db::error_display(st.error())}));
  }
  // A steady clock, so a change of the system time during a long setup cannot distort the seconds.
  // Git, store and device checks are not counted.
  const auto started_at = std::chrono::steady_clock::now();
  // The switch goes on before the projects are set up. A failure here is a 500, while trouble with
  // single projects arrives inside the report and the answer is still a success.
  if (auto on = data_sync::set_enabled(true); !on) return std::unexpected(as_failure({500, on.error()}));
  const data_sync::InitReport report = data_sync::init_all_repos();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  // Rounds to hundredths: 1.23456 s becomes 123.456, then 123, then 1.23.
  return enable_answer(report, std::round(seconds * 100.0) / 100.0, *device);
}

// Deciding about this machine's identity, sources and followed folders is
// the window's: the machine token saying it is the window, never the
// terminal credential or a grant.
Result<void, api::Failure> window_decides(std::string_view what) {
  // person_only refuses whenever its flag is false, so giving it the window check yields the same
  // kind of 403 under a stricter condition.
  if (auto refused = person_only(actor::caller_is_window(), what)) return std::unexpected(as_failure(*refused));
  return {};
}

Answer device_key_route(api::Context& cx, const NewDeviceKeyBody& body) {
  REZ_TRY(window_decides("making a new device key"));
  // Asked before the store is opened, so a call without the confirmation changes nothing.
  if (!body.confirm)
    return std::unexpected(as_failure(
        {400, "a new device key needs {\"confirm\": true}: this machine then counts as a new device for good"}));
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  auto made = data_sync::make_new_device_key(*(*reg)->machine_db);
  if (!made) return std::unexpected(as_failure({500, made.error().message}));
  // Leaves a trace in the service log, since the machine's identity changes for good; written only
  // after the key was made.
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "sync",
                    "a new device key was made on purpose: this machine is now " + made->id);
  // The one flag made->changed fills both idChanged and restartNeeded: a changed id is what calls
  // for a restart.
  return json::to_value(EnabledDevice{made->id, made->kept_in, made->changed, made->changed});
}

Answer project_settings_route(api::Context& cx, const ProjectSettingsBody& body, const api::Param<"id">& path_id) {
  // The id is checked before the engine and the store, so an unknown project is a 404 even when no
  // engine runs.
  REZ_TRY(window_only("changing which projects are synced"));
  const std::string id = path_id.value;
  REZ_TRY(v2_project(cx, id));
  REZ_TRY(engine());
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  store::store_db::StoreDb& db = *(*reg)->machine_db;
  // Read, change, write: the choice is applied to the whole stored selection, which is then
  // written back, so the choices for other projects are carried along.
  auto chosen = data_sync::apply_choice(data_sync::read_selection(db), id, body.include, body.private_);
  if (auto st = data_sync::write_selection(db, chosen); !st) return std::unexpected(as_failure({500, st.error()}));
  // Read again after the write, so the answer shows what the store now holds and not what was
  // asked for.
  const auto stored = data_sync::read_selection(db);
  json::Object o;
  o.push_back("project", id);
  o.push_back("included", data_sync::included(stored, id));
  o.push_back("excluded", data_sync::is_excluded(stored, id));
  o.push_back("private", data_sync::is_private(stored, id));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------- a named remote

// The addresses this project is known to be sent to: this machine's targets.
std::vector<std::string> known_remotes(const fs::path& root) {
  std::vector<std::string> out;
  // A store that does not open gives an empty list, not an error; the guard then judges the remote
  // with no known addresses.
  auto reg = store::open_cached(root);
  if (!reg) return out;
  // Locations are taken as stored, with no filter here on a target's kind or on whether it is
  // enabled.
  for (const auto& t : sync::targets::load_sync_targets(*(*reg)->machine_db)) out.push_back(t.location);
  return out;
}

// The client's name as the guard reads it: "ui" only for the window itself
// (the machine token saying so), never for a credential that merely claims it.
std::string guard_client() {
  // Three outcomes: the window is "ui"; a caller named "ui" without the window's token becomes "ui
  // (unverified)", which no longer equals "ui"; another name passes unchanged.
  if (actor::caller_is_window()) return "ui";
  std::string name = actor::current_name();
  return name == "ui" ? std::string("ui (unverified)") : name;
}

// One sync turn of the project with a git remote, on this thread.
Result<json::Value, std::string> sync_with_remote(const fs::path& root, const std::string& id, const std::string& remote) {
  // The id must already have passed v2_project. This skips the stored targets: it gathers author,
  // clock, hooks and remote into one set of parameters, runs a single turn and reports it.
  const fs::path folder = root / id;
  // Fails with a sentence when no author can be named, before anything in the folder is touched.
  auto author = data_sync::person_name();
  if (!author) return std::unexpected(author.error());
  auto identity = sync::data_sync::identity_for(folder, author->device, author->person);
  if (!identity) return std::unexpected(identity.error());
  sync::runner::SyncParams p;
  p.identity = *identity;
  // The clock is tied to the same device as the identity, so what the turn records agrees on which
  // machine made it.
  p.clock = sync::data_sync::store_clock(identity->device);
  // The turn's work on the store goes through hooks made for this folder's lock.
  p.store_hooks = sync::integrate::folder_lock_hooks(folder);
  p.remote = remote;
  p.tracking_ref = "refs/remotes/rez/main";
  // When the turn asks to wait, this really blocks the thread serving the request, so the caller
  // waits along with it.
  p.sleeper = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  // What the sync writes into the folder is no one's change of the project.
  data_sync::SuppressWrites quiet;
  // quiet was made just before and lives to the end of the function, so the whole turn is covered.
  // Moving its declaration below this call, or into an inner block, would let the sync's own
  // writes count as changes.
  auto r = sync::runner::sync_turn(folder, p);
  if (!r) return std::unexpected(r.error().text());
  // Conflicts are part of a successful answer: only a turn that returns an error takes the failure
  // path above.
  json::Array conflicts;
  for (const auto& c : r->conflicts) conflicts.push_back(data_sync::conflict_json(c));
  json::Object o;
  o.push_back("project", id);
  o.push_back("remote", remote);
  o.push_back("summary", data_sync::report_summary(*r));
  o.push_back("head", r->head);
  o.push_back("pushed", r->pushed);
  o.push_back("attempts", r->attempts);
  o.push_back("conflicts", json::Value(std::move(conflicts)));
  o.push_back("integrate", data_sync::integrate_json(r->integrate));
  o.push_back("findings", guard::to_json(r->findings));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------- one project

Answer checkpoint_route(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  REZ_TRY(v2_project(cx, id));
  const auto body = optional_body<CheckpointBody>(cx);
  // The reason is optional and cut down to letters, digits and "-": "before merge #2" becomes
  // "beforemerge2", and no reason at all becomes "request".
  const std::string reason = clean_reason(body.reason.value_or("request"));
  REZ_TRY(engine());
  REZ_TRY(switched_on());
  // Runs within the request, so the answer can list the commits that were made, what was left out,
  // or why it was skipped.
  auto made = data_sync::checkpoint(id, reason);
  if (!made) return std::unexpected(as_failure({500, made.error()}));
  return checkpoint_answer(id, *made);
}

Answer project_sync_route(api::Context& cx, const api::Param<"id">& path_id) {
  // Two ways follow: with a remote in the body, one turn against that address; without one, the
  // engine syncs the project with its stored targets.
  REZ_TRY(person_decides("a sync of one project"));
  const std::string id = path_id.value;
  REZ_TRY(v2_project(cx, id));
  const auto body = optional_body<NowBody>(cx);
  // A missing remote and one of only spaces both end as the empty string, which selects the stored
  // targets.
  const std::string remote(text::trim(body.remote.value_or("")));
  // The guard judges the address before the engine is asked about or any connection is made. It
  // gets the caller's name and the locations of the stored targets, and a refusal is a 403 with
  // its sentence.
  if (!remote.empty())
    if (auto refused = check_target(guard_client(), remote, known_remotes(root_of(cx))))
      return std::unexpected(as_failure({403, std::move(*refused)}));
  REZ_TRY(engine());
  REZ_TRY(switched_on());
  if (!remote.empty()) {
    // Being allowed is not enough: the address must also be one the runner accepts. A bad one is
    // the caller's mistake, 400, while a turn that fails later is a 502.
    if (auto bad = sync::runner::check_remote_address(remote)) return std::unexpected(as_failure({400, bad->text()}));
    auto synced = sync_with_remote(root_of(cx), id, remote);
    if (!synced) return std::unexpected(as_failure({502, synced.error()}));
    return std::move(*synced);
  }
  // The engine's refusal is answered as 409; results for single targets, failed ones included, are
  // counted and listed in the answer.
  auto results = data_sync::sync_project_now(id);
  if (!results) return std::unexpected(as_failure({409, results.error()}));
  return sync_now_answer(id, *results);
}

Answer guard_action_route(api::Context& cx, const GuardBody& body, const api::Param<"id">& path_id) {
  REZ_TRY(person_decides("deciding what to do about a secret the guard found"));
  const std::string id = path_id.value;
  REZ_TRY(v2_project(cx, id));
  REZ_TRY(engine());
  // The decision applies to the fingerprints given in the body, for this project alone.
  auto done = data_sync::guard_action(id, body.action, body.fingerprints);
  if (!done) return std::unexpected(as_failure({409, done.error()}));
  // Asks for a sync of this one project once the decision is made, so that it takes effect. The
  // answer carries the decision's result, not the sync's.
  data_sync::request_sync(data_sync::SyncRequest{data_sync::SyncRequest::Kind::SyncNow, {}, id, {}});
  return std::move(*done);
}

// ---------------------------------------------------------------- targets

json::Value targets_answer(const fs::path& root, json::Value target) {
  // The list is read from the store again, so call this after the change is written; the answer
  // then shows the new state of all targets beside the one changed.
  return json::Value(json::Object{{"target", std::move(target)}, {"targets", targets_json(root)}});
}

Answer list_targets_route(api::Context& cx) {
  json::Object o;
  const fs::path& root = root_of(cx);
  std::error_code ec;
  // Looks for the database file before anything opens the store. The form with an error code does
  // not throw, and a path that cannot be examined counts as absent: the answer is then an empty
  // list and a null schedule.
  if (!fs::exists(root / ".rez" / "rez.sqlite", ec)) {
    o.push_back("targets", json::Value(json::Array{}));
    o.push_back("schedule", kNull);
    return json::Value(std::move(o));
  }
  o.push_back("targets", targets_json(root));
  o.push_back("schedule", schedule_json(root));
  return json::Value(std::move(o));
}

Answer add_target_route(api::Context& cx, const TargetInput& input) {
  REZ_TRY(window_only("adding a sync target"));
  REZ_TRY(engine());
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  // The target is stored together with this machine's device id. A refusal here is about the
  // input, hence 400.
  auto added = sync::targets::add_target(*(*reg)->machine_db, (*reg)->device_id, input);
  if (!added) return std::unexpected(as_failure({400, added.error()}));
  // Called after the write, as in the other handlers that change targets or the schedule. Calling
  // it earlier could let the engine reread the old settings.
  data_sync::bump_generation();
  // A new target gets its first sync at once, but only when sync is on. No project is named, so
  // the request is not limited to one.
  if (data_sync::enabled())
    data_sync::request_sync(data_sync::SyncRequest{data_sync::SyncRequest::Kind::SyncNow, {}, std::nullopt, {}});
  return targets_answer(root_of(cx), json::to_value(*added));
}

Answer change_target_route(api::Context& cx, const TargetInput& input, const api::Param<"tid">& path_tid) {
  REZ_TRY(window_only("changing a sync target"));
  REZ_TRY(engine());
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  // Any failed update, an unknown id included, is answered as 400. Unlike adding, changing a
  // target does not ask for a sync.
  auto changed = sync::targets::update(*(*reg)->machine_db, path_tid.value, input);
  if (!changed) return std::unexpected(as_failure({400, changed.error()}));
  data_sync::bump_generation();
  return targets_answer(root_of(cx), json::to_value(*changed));
}

Answer remove_target_route(api::Context& cx, const api::Param<"tid">& path_tid) {
  REZ_TRY(window_only("removing a sync target"));
  REZ_TRY(engine());
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  // A failure here is the store's, hence 500. The value of "removed" in the answer comes straight
  // from this call.
  auto removed = sync::targets::remove(*(*reg)->machine_db, path_tid.value);
  if (!removed) return std::unexpected(as_failure({500, removed.error()}));
  data_sync::bump_generation();
  return json::Value(json::Object{{"removed", *removed}, {"targets", targets_json(root_of(cx))}});
}

constexpr std::string_view kTesting = "testing a sync target";

// The answer for a folder that holds no sync folder's marker yet: whether
// it is there; nothing is made or written in it.
json::Value not_a_sync_folder(const fs::path& folder) {
  std::error_code ec;
  // The empty path is ruled out first, and the error code form turns an unreadable path into "not
  // there" instead of an exception. This one look sets both flags and picks the hint.
  const bool there = !folder.empty() && fs::is_directory(folder, ec);
  json::Object o;
  o.push_back("reachable", there);
  o.push_back("canWrite", there);
  o.push_back("projects", json::Value(json::Array{}));
  o.push_back("hint", there ? "This folder is not a REZ sync folder yet. Adding it will make it one (a few folders and "
                              "a small marker file; nothing else in it is touched)."
                            : "That folder is not there. If it is a drive, plug it in; or tick \"make the folder\" to "
                              "create it.");
  // Tells the client that adding this target would set up a new sync folder, as opposed to joining
  // one that exists.
  o.push_back("new", true);
  return json::Value(std::move(o));
}

Answer try_target_route(api::Context& cx, const TargetInput& input) {
  REZ_TRY(window_decides(kTesting));
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  // Builds a target in memory from the unsaved input, with a fixed id, and stores nothing. The
  // spaces around the location are removed, so " /media/disk " is tested as "/media/disk".
  sync::targets::TargetConfig t;
  t.id = "tgt_try";
  t.kind = input.kind.value_or("");
  t.name = input.name.value_or("Target");
  t.location = std::string(text::trim(input.location.value_or("")));
  t.ssh = input.ssh;
  t.layout = sync::targets::layout_text(input.layout);
  std::error_code ec;
  // Only folder targets are asked for the marker file. Without it the real test is skipped,
  // because there is no sync folder to test yet; other kinds go straight to test_target.
  if (t.kind == "folder" && !fs::is_regular_file(fs::path(t.location) / "rez-target.json", ec))
    return not_a_sync_folder(t.location);
  return sync::targets::test_target(t, (*reg)->device_id);
}

Answer test_target_route(api::Context& cx, const api::Param<"tid">& path_tid) {
  REZ_TRY(window_decides(kTesting));
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  // Tests the target as stored; unsaved edits go through try_target_route instead.
  auto saved = sync::targets::find_target(*(*reg)->machine_db, path_tid.value);
  if (!saved) return std::unexpected(as_failure({404, "no target " + path_tid.value}));
  return sync::targets::test_target(*saved, (*reg)->device_id);
}

Answer target_projects_route(api::Context& cx, const api::Param<"tid">& path_tid) {
  REZ_TRY(person_decides("listing what a sync target holds"));
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  auto saved = sync::targets::find_target(*(*reg)->machine_db, path_tid.value);
  if (!saved) return std::unexpected(as_failure({404, "no target " + path_tid.value}));
  // Opens a real connection, so a target that cannot be reached is a 502, distinct from the 404
  // for an id that is not stored.
  auto open = sync::targets::connect_target(*saved, (*reg)->device_id);
  if (!open) return std::unexpected(as_failure({502, open.error().message}));
  auto held = (*open)->list_projects();
  if (!held) {
    // A kind of target that cannot list its projects is 501, so a client can tell "never possible
    // here" from 502, "failed this time".
    const bool unsupported = held.error().kind == sync::SyncError::Kind::Unsupported;
    return std::unexpected(as_failure({static_cast<std::uint16_t>(unsupported ? 501 : 502), held.error().message}));
  }
  // Must be sorted: the binary search below would miss names in an unsorted list and report
  // projects as not local.
  const auto here = data_sync::read_dir_sorted(root_of(cx));
  json::Array out;
  for (const auto& id : *held) {
    json::Object e;
    e.push_back("id", id);
    e.push_back("local", std::binary_search(here.begin(), here.end(), id));
    // The seen list carries no promise of order, so it is searched from front to back.
    e.push_back("seen", std::find(saved->seen.begin(), saved->seen.end(), id) != saved->seen.end());
    out.push_back(json::Value(std::move(e)));
  }
  return json::Value(json::Object{{"target", path_tid.value}, {"projects", json::Value(std::move(out))}});
}

Answer pull_route(api::Context& cx, const PullBody& body, const api::Param<"tid">& path_tid) {
  REZ_TRY(person_decides("bringing a project in from a sync target"));
  REZ_TRY(engine());
  REZ_TRY(switched_on());
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  // Checked once up front, so a wrong target is one 404 and not the same failure repeated for each
  // project.
  if (!sync::targets::find_target(*(*reg)->machine_db, path_tid.value))
    return std::unexpected(as_failure({404, "no target " + path_tid.value}));
  json::Array brought, failed;
  // Each project stands alone: one failure does not stop the rest, and the answer is a success
  // either way. With ["a", "", "b"] where b fails, a is in "brought", b is in "failed" with its
  // error, and the empty name is in neither.
  for (const auto& project : body.projects) {
    if (project.empty()) continue;
    auto head = data_sync::bring_in(path_tid.value, project);
    if (head)
      brought.push_back(json::Value(json::Object{{"project", project}, {"head", *head}}));
    else
      failed.push_back(json::Value(json::Object{{"project", project}, {"error", head.error()}}));
  }
  return json::Value(json::Object{{"brought", json::Value(std::move(brought))}, {"failed", json::Value(std::move(failed))}});
}

// ---------------------------------------------------------------- a project's cloud sync

// Where a project stands with its cloud sync: the retired document mirror's
// members with their fixed empty values, and the state the repository sync
// keeps in repo-sync.json (its defaults when the file does not read).
Answer project_sync_status_route(api::Context&, const api::Project& p) {
  json::Object o;
  o.push_back("docsMirror", "retired");
  o.push_back("outboxDepth", std::uint64_t{0});
  o.push_back("versions", json::Value(json::Array{}));
  o.push_back("conflicts", json::Value(json::Array{}));
  // Read from the project's own folder, so this answers without the sync engine or the switch
  // being asked.
  o.push_back("repoSync", json::to_value(repo_sync::read(p.dir)));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------- requests, schedule

Answer sync_all_now_route(api::Context& cx) {
  const auto body = optional_body<AllNowBody>(cx);
  // A named project must exist and be part of the sync; one left out gets a 409 that says so,
  // rather than an accepted request that leads nowhere.
  if (body.project) {
    REZ_TRY(v2_project(cx, *body.project));
    // When the store does not open, this check is passed over and the request goes on to the
    // engine.
    if (auto reg = store::open_cached(root_of(cx)))
      if (!data_sync::included(data_sync::read_selection(*(*reg)->machine_db), *body.project))
        return std::unexpected(as_failure({409, data_sync::left_out_sentence(*body.project)}));
  }
  REZ_TRY(engine());
  REZ_TRY(switched_on());
  // Only hands the request over: "accepted" says nothing about how the sync ends.
  // project_sync_route is the one that waits and returns results.
  data_sync::request_sync(data_sync::SyncRequest{data_sync::SyncRequest::Kind::SyncNow, {}, body.project, {}});
  return json::Value(json::Object{{"accepted", true}, {"project", body.project ? json::Value(*body.project) : kNull}});
}

Answer focus_route(api::Context& cx) {
  const auto body = optional_body<FocusBody>(cx);
  REZ_TRY(engine());
  // With sync off this still answers ok, so a client can report focus without knowing the switch.
  // A missing awayMs counts as 0 milliseconds away.
  if (data_sync::enabled())
    data_sync::request_sync(data_sync::SyncRequest{data_sync::SyncRequest::Kind::Focus,
                                                   std::chrono::milliseconds(body.awayMs.value_or(0)), std::nullopt, {}});
  return json::Value(json::Object{{"ok", true}});
}

Answer schedule_route(api::Context& cx) {
  json::Value v = schedule_json(root_of(cx));
  // A root without a store gets the default schedule here, while list_targets_route shows null for
  // the same case.
  if (v.is_null()) return json::to_value(schedule::ScheduleConfig{});
  return v;
}

Answer set_schedule_route(api::Context& cx, const schedule::ScheduleConfig& config) {
  REZ_TRY(window_only("changing the sync schedule"));
  // From one minute to a full day, 24 × 60 = 1440, both ends allowed; 0 and 1441 are refused.
  // Checked before the engine and the store, so a bad value is never written.
  if (config.intervalMinutes < 1 || config.intervalMinutes > 1440)
    return std::unexpected(as_failure({400, "the schedule is every 1 to 1440 minutes"}));
  REZ_TRY(engine());
  auto reg = root_store(cx);
  if (!reg) return std::unexpected(reg.error());
  // The whole schedule is stored as one JSON text under one key, replacing the earlier one;
  // members missing from the request are not merged from the old value.
  if (auto st = store::store_db::put_setting(*(*reg)->machine_db, "sync.schedule", json::to_json(config)); !st)
    return std::unexpected(as_failure({500, store::store_db::error_display(st.error())}));
  data_sync::bump_generation();
  return json::to_value(config);
}

// ---------------------------------------------------------------- looks and the flush

Answer flush_route(api::Context&) {
  REZ_TRY(engine());
  // Taken before the flush, because afterwards the list need no longer name what was waiting. The
  // answer tells what the flush was started for.
  const auto pending = data_sync::pending_projects();
  data_sync::flush_pending();
  json::Array a;
  for (const auto& p : pending) a.push_back(p);
  return json::Value(json::Object{{"flushing", json::Value(std::move(a))}});
}

Answer guard_list_route(api::Context&) {
  REZ_TRY(engine());
  return json::Value(json::Object{{"projects", data_sync::guard_json()}});
}

// ---------------------------------------------------------------- bundles

// The sync service of this process for the bundle jobs.
Result<bundles::SyncService, api::Failure> bundle_service() {
  auto service = bundles::this_service();
  // Whatever kept the service from being given, the caller sees the same 503 as from engine(), so
  // bundle routes need no separate engine check.
  if (!service) return std::unexpected(as_failure(kNoEngine));
  return std::move(*service);
}

api::Failure job_failed(bundles::JobFailure f) {
  // Bundle jobs choose their own status and may add members beside the sentence, so their failures
  // go through here and not through as_failure.
  return api::error_with(f.status, std::move(f.sentence), f.extra);
}

Answer export_route(api::Context& cx, const bundles::ExportBody& body) {
  // The window may write anywhere; any other caller only inside the export
  // places, and its bundle goes to the place as it was resolved for the
  // check, so a link put in the way afterwards is not followed there.
  std::string to(text::trim(body.to));
  // With the root /srv/rez, "/srv/rez/exports/a/../b" resolves to "/srv/rez/exports/b" and is
  // allowed, while "/srv/rez/exports2/b" is refused because whole path parts are compared.
  if (!actor::caller_is_window()) {
    auto place = check_export_place(to, export_places(root_of(cx)));
    if (!place) return std::unexpected(as_failure(place.error()));
    to = place->string();
  }
  REZ_TRY(engine());
  // Projects and kind may be left out: the job then gets an empty list and "auto" and decides
  // itself what they mean.
  auto written = bundles::export_job(bundles::export_service(), to, body.projects.value_or(std::vector<std::string>{}),
                                     body.kind.value_or("auto"), body.folder);
  if (!written) return std::unexpected(job_failed(std::move(written.error())));
  return json::to_value(*written);
}


// The common ending of the bundle handlers whose result converts directly to JSON: a failure keeps
// the job's status and extra members, a success becomes the answer.
template <class T>
Answer job_answer(bundles::JobResult<T> r) {
  if (!r) return std::unexpected(job_failed(r.error()));
  return json::to_value(*r);
}

// Shared by importing with trust and adding a source, so both refusals name the same act.
constexpr std::string_view kTrusting = "trusting a source of bundles";
constexpr std::string_view kFollowing = "following a folder of bundles";

Answer import_route(api::Context&, const bundles::ImportBody& body) {
  // Importing alone does not ask for the window; importing and trusting the source in one step
  // does, just as trust_add_route would.
  if (body.trust) {
    REZ_TRY(window_decides(kTrusting));
  }
  auto service = bundle_service();
  if (!service) return std::unexpected(service.error());
  return job_answer(bundles::import_job(*service, body.path, body.trust, body.fingerprint));
}

Answer trust_route(api::Context&) {
  auto service = bundle_service();
  if (!service) return std::unexpected(service.error());
  // Showing the list needs no decision, so only the service is asked for; adding and removing are
  // the window's.
  return json::to_value(bundles::trust_list(*service));
}

Answer trust_add_route(api::Context&, const bundles::TrustBody& body) {
  REZ_TRY(window_decides(kTrusting));
  auto service = bundle_service();
  if (!service) return std::unexpected(service.error());
  return job_answer(bundles::trust_add_job(*service, body.publicKey, body.name));
}

Answer trust_remove_route(api::Context&, const api::Param<"peer">& peer) {
  REZ_TRY(window_decides("removing a trusted source of bundles"));
  auto service = bundle_service();
  if (!service) return std::unexpected(service.error());
  // Answered by hand and not through job_answer, because the bare result is wrapped in a "removed"
  // member.
  auto removed = bundles::trust_remove_job(*service, peer.value);
  if (!removed) return std::unexpected(job_failed(removed.error()));
  return json::Value(json::Object{{"removed", *removed}});
}

Answer follows_route(api::Context&) {
  auto service = bundle_service();
  if (!service) return std::unexpected(service.error());
  return json::to_value(bundles::follows_of(*service));
}

Answer follow_route(api::Context&, const bundles::FollowBody& body) {
  REZ_TRY(window_decides(kFollowing));
  auto service = bundle_service();
  if (!service) return std::unexpected(service.error());
  // Following and unfollowing take the same body and the same check; the folder's path is what
  // names a follow in both.
  return job_answer(bundles::follow_job(*service, body.folder));
}

Answer unfollow_route(api::Context&, const bundles::FollowBody& body) {
  REZ_TRY(window_decides(kFollowing));
  auto service = bundle_service();
  if (!service) return std::unexpected(service.error());
  return job_answer(bundles::unfollow_job(*service, body.folder));
}

#undef REZ_TRY

}  // namespace

// The names after ":" must match what the handlers ask for: ":tid" goes with api::Param<"tid">,
// ":peer" with api::Param<"peer">. Renaming one side alone breaks the link. Handlers are
// registered through Guarded, as its template argument; a new route belongs in the same form.
void router(api::Routes& r) {
  r.get("/api/sync/status", &Guarded<&status_route>::run);
  r.post("/api/sync/enable", &Guarded<&enable_route>::run);
  r.post("/api/sync/device-key", &Guarded<&device_key_route>::run);
  r.post("/api/sync/flush", &Guarded<&flush_route>::run);
  r.post("/api/projects/:id/sync/checkpoint", &Guarded<&checkpoint_route>::run);
  r.post("/api/projects/:id/sync/now", &Guarded<&project_sync_route>::run);
  r.put("/api/projects/:id/sync/settings", &Guarded<&project_settings_route>::run);
  r.post("/api/projects/:id/sync/guard", &Guarded<&guard_action_route>::run);
  r.get("/api/sync/targets", &Guarded<&list_targets_route>::run);
  r.post("/api/sync/targets", &Guarded<&add_target_route>::run);
  r.put("/api/sync/targets/:tid", &Guarded<&change_target_route>::run);
  r.del("/api/sync/targets/:tid", &Guarded<&remove_target_route>::run);
  // Takes its target from the body, for one not saved yet, whereas the next route tests a stored
  // one by its id.
  r.post("/api/sync/test-target", &Guarded<&try_target_route>::run);
  r.post("/api/sync/targets/:tid/test", &Guarded<&test_target_route>::run);
  r.get("/api/sync/targets/:tid/projects", &Guarded<&target_projects_route>::run);
  r.post("/api/sync/targets/:tid/pull", &Guarded<&pull_route>::run);
  r.get("/api/sync/schedule", &Guarded<&schedule_route>::run);
  r.put("/api/sync/schedule", &Guarded<&set_schedule_route>::run);
  r.post("/api/sync/now", &Guarded<&sync_all_now_route>::run);
  r.post("/api/sync/focus", &Guarded<&focus_route>::run);
  r.get("/api/sync/guard", &Guarded<&guard_list_route>::run);
  r.get("/api/sync/trust", &Guarded<&trust_route>::run);
  r.post("/api/sync/trust", &Guarded<&trust_add_route>::run);
  r.del("/api/sync/trust/:peer", &Guarded<&trust_remove_route>::run);
  r.post("/api/sync/import", &Guarded<&import_route>::run);
  r.get("/api/sync/follows", &Guarded<&follows_route>::run);
  r.post("/api/sync/follow", &Guarded<&follow_route>::run);
  r.post("/api/sync/unfollow", &Guarded<&unfollow_route>::run);
  r.post("/api/sync/export", &Guarded<&export_route>::run);
  r.get("/api/projects/:id/sync-status", &Guarded<&project_sync_status_route>::run);
  // Adds the conflict routes to the same table, so one call of router registers the whole sync
  // API.
  conflict_routes(r);
}

}  // namespace rez::data_sync_api

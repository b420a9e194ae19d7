/*
 * Builds the JSON answers of the sync API and holds the checks its routes make first. The first
 * half binds the answer structs to their keys; the second fills those structs from the store, the
 * sync engine, git and the project folders, then turns them into JSON. status_report() joins most
 * of this, calling targets_json() and schedule_json(), and still answers when the store or the
 * engine is absent by falling back to null, empty or default values. The checks return either a
 * Refused with status and sentence or, when the request may go on, nothing or the accepted path.
 */
#include "data_sync/data_sync_api/report.hpp"

#include <algorithm>
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "data_sync/device/device.hpp"
#include "data_sync/selection/selection.hpp"
#include "data_sync/settings/settings.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/conflicts/records.hpp"
#include "sync/device_key/device_key.hpp"
#include "sync/git/git.hpp"
#include "sync/keys/keys.hpp"
#include "sync/schedule/schedule.hpp"
#include "sync/targets/targets.hpp"

namespace rez::data_sync_api {

// The structs here are filled by position further down, so their member order matters there, while
// the keys on the wire come from these strings.
const json::Record<CheckpointCommit>& CheckpointCommit::json_record() {
  using C = CheckpointCommit;
  static const auto r = json::record<C>("CheckpointCommit", json::field("sha", &C::sha), json::field("actor", &C::actor),
                                        json::field("run", &C::run), json::field("workOrder", &C::work_order),
                                        json::field("files", &C::files), json::field("subject", &C::subject));
  return r;
}

const json::Record<CheckpointAnswer>& CheckpointAnswer::json_record() {
  using A = CheckpointAnswer;
  static const auto r = json::record<A>("CheckpointAnswer", json::field("project", &A::project),
                                        json::field("skipped", &A::skipped), json::field("commits", &A::commits),
                                        json::field("leftOut", &A::left_out));
  return r;
}

// The key is `class`, a C++ keyword, hence the member error_class. `summary` receives the engine's
// message for that one result.
const json::Record<SyncResult>& SyncResult::json_record() {
  using R = SyncResult;
  static const auto r = json::record<R>(
      "SyncResult", json::field("target", &R::target), json::field("project", &R::project), json::field("at", &R::at),
      json::field("state", &R::state), json::field("summary", &R::summary), json::field("pushed", &R::pushed),
      json::field("class", &R::error_class));
  return r;
}

const json::Record<SyncNowAnswer>& SyncNowAnswer::json_record() {
  using A = SyncNowAnswer;
  static const auto r = json::record<A>("SyncNowAnswer", json::field("project", &A::project),
                                        json::field("summary", &A::summary), json::field("failed", &A::failed),
                                        json::field("results", &A::results));
  return r;
}

const json::Record<ProjectNote>& ProjectNote::json_record() {
  static const auto r = json::record<ProjectNote>("ProjectNote", json::field("project", &ProjectNote::project),
                                                  json::field("why", &ProjectNote::why));
  return r;
}

const json::Record<ProjectFailure>& ProjectFailure::json_record() {
  static const auto r = json::record<ProjectFailure>(
      "ProjectFailure", json::field("project", &ProjectFailure::project), json::field("error", &ProjectFailure::error));
  return r;
}

const json::Record<EnabledDevice>& EnabledDevice::json_record() {
  using D = EnabledDevice;
  static const auto r = json::record<D>("EnabledDevice", json::field("id", &D::id), json::field("keptIn", &D::kept_in),
                                        json::field("idChanged", &D::id_changed),
                                        json::field("restartNeeded", &D::restart_needed));
  return r;
}

const json::Record<EnableAnswer>& EnableAnswer::json_record() {
  using A = EnableAnswer;
  static const auto r = json::record<A>(
      "EnableAnswer", json::field("enabled", &A::enabled), json::field("projects", &A::projects),
      json::field("initialized", &A::initialized), json::field("skipped", &A::skipped),
      json::field("failed", &A::failed), json::field("seconds", &A::seconds), json::field("device", &A::device));
  return r;
}

// One target as the window shows it: the settings come from the store, while state, lastOkAt,
// error, class and waiting come from the engine's line for that target if there is one.
const json::Record<TargetState>& TargetState::json_record() {
  using T = TargetState;
  static const auto r = json::record<T>(
      "TargetState", json::field("id", &T::id), json::field("kind", &T::kind), json::field("name", &T::name),
      json::field("location", &T::location), json::field("enabled", &T::enabled),
      json::field("autoPull", &T::auto_pull), json::field("layout", &T::layout), json::field("ssh", &T::ssh),
      json::field("seen", &T::seen), json::field("state", &T::state), json::field("lastOkAt", &T::last_ok_at),
      json::field("error", &T::error), json::field("class", &T::error_class), json::field("waiting", &T::waiting));
  return r;
}

// The last three keys are left out when empty, so a successful probe carries a version without
// error keys, and a failed one the reverse.
const json::Record<GitProbe>& GitProbe::json_record() {
  using G = GitProbe;
  static const auto r = json::record<G>("GitProbe", json::field("ok", &G::ok),
                                        json::field("version", &G::version).skip_if_empty(),
                                        json::field("error", &G::error).skip_if_empty(),
                                        json::field("class", &G::error_class).skip_if_empty());
  return r;
}

const json::Record<DeviceState>& DeviceState::json_record() {
  static const auto r = json::record<DeviceState>("DeviceState", json::field("id", &DeviceState::id),
                                                  json::field("publicKey", &DeviceState::public_key));
  return r;
}

const json::Record<MergeDriverState>& MergeDriverState::json_record() {
  static const auto r = json::record<MergeDriverState>("MergeDriverState",
                                                       json::field("program", &MergeDriverState::program),
                                                       json::field("found", &MergeDriverState::found));
  return r;
}

// These keys are appended to the engine's own state of a project in status_report(), so a new key
// here should not clash with one of that state.
const json::Record<ProjectSyncFacts>& ProjectSyncFacts::json_record() {
  using F = ProjectSyncFacts;
  static const auto r = json::record<F>(
      "ProjectSyncFacts", json::field("id", &F::id), json::field("repo", &F::repo),
      json::field("conflictsOpen", &F::conflicts_open), json::field("included", &F::included),
      json::field("excluded", &F::excluded), json::field("private", &F::is_private), json::field("remote", &F::remote));
  return r;
}

const json::Record<StatusReport>& StatusReport::json_record() {
  using S = StatusReport;
  static const auto r = json::record<S>(
      "StatusReport", json::field("enabled", &S::enabled), json::field("root", &S::root), json::field("git", &S::git),
      json::field("device", &S::device), json::field("person", &S::person), json::field("driver", &S::driver),
      json::field("waiting", &S::waiting), json::field("projects", &S::projects),
      json::field("conflictsOpen", &S::conflicts_open), json::field("targets", &S::targets),
      json::field("schedule", &S::schedule), json::field("summary", &S::summary), json::field("guard", &S::guard));
  return r;
}

}  // namespace rez::data_sync_api


namespace rez::data_sync_api {

namespace fs = std::filesystem;

namespace {

const json::Value kReportNull(nullptr);

Refused persons(std::string_view what) {
  return {403, std::string(what) + " is the person's to decide: do it from the window (Settings → Sync)"};
}

// Callers test this before store::open_cached(), so a root without a database file gets default
// answers and no attempt to open one. An error while looking counts as no file.
bool has_store_file(const fs::path& root) {
  std::error_code ec;
  return fs::is_regular_file(root / ".rez" / "rez.sqlite", ec);
}

// The projects of the root that are data repositories of sync: folders
// with rez.json, by name.
std::vector<std::string> v2_projects(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& name : data_sync::read_dir_sorted(root)) {
    std::error_code ec;
    // The same two conditions as require_v2_project(), so a project listed in the report is also
    // one the project routes accept.
    if (store::is_valid_slug(name) && fs::is_regular_file(root / name / "rez.json", ec)) out.push_back(name);
  }
  return out;
}

GitProbe git_probe() {
  GitProbe g;
  auto v = sync::git::version();
  g.ok = v.has_value();
  if (v) {
    // Major and minor joined by a dot: the pair 2 and 43 gives "2.43".
    g.version = std::to_string(v->first) + "." + std::to_string(v->second);
  } else {
    g.error = v.error().message;
    g.error_class = std::string(sync::git::kind_name(v.error().kind));
  }
  return g;
}

// Yields nothing when the store has no device id. A missing or unusable public key does not hide
// the device; it is reported with the id alone.
std::optional<DeviceState> device_state(store::store_db::StoreDb& db) {
  auto id = store::machine::device_id(db);
  if (!id) return std::nullopt;
  DeviceState d{*id, std::nullopt};
  // The outer test covers a failed read, the inner one a setting that is not there. The key is
  // shown only if it parses and the id derived from it equals the stored id, so the report never
  // pairs an id with another device's key.
  if (auto pub = store::store_db::get_setting(db, "device_public"); pub && *pub)
    if (auto parsed = keys::parse_public_text(**pub); parsed && keys::device_id(*parsed) == *id) d.public_key = **pub;
  return d;
}

}  // namespace

// Decides by the actor's name, where person_only() takes a decision already made. In both, an
// empty result means the request may go on.
std::optional<Refused> require_window_client(std::string_view actor, std::string_view what) {
  if (actor == "ui") return std::nullopt;
  return persons(what);
}

std::optional<Refused> person_only(bool person, std::string_view what) {
  if (person) return std::nullopt;
  return persons(what);
}

std::optional<Refused> require_v2_project(const fs::path& root, std::string_view id) {
  std::error_code ec;
  // The slug test stands first, so an id that fails it is never joined to the root or looked up on
  // disk.
  if (store::is_valid_slug(id) && fs::is_regular_file(root / std::string(id) / "rez.json", ec)) return std::nullopt;
  return Refused{404, "no layout v2 project " + std::string(id) + ": only those are data repos"};
}

// Turns a given path into an absolute one with links followed, even if its last parts do not exist
// yet. Dots are removed first, then the longest existing prefix is made canonical and the rest
// appended. With /a a link to /data/a and no c inside, "/a/b/../c" becomes the parts a and c, and
// the result is /data/a/c. Relative paths yield nothing.
std::optional<fs::path> resolve_place(std::string_view path) {
  const fs::path given{std::string(text::trim(path))};
  if (!given.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : given.relative_path()) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to remove would climb above the root, so the whole path is
      // refused.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  // Tries the full path first and the bare root last. The decrement happens in the test, so two
  // parts give kept 2, 1 and 0, and the unsigned counter is not used after it wraps.
  for (std::size_t kept = parts.size() + 1; kept-- > 0;) {
    fs::path prefix = given.root_path();
    for (std::size_t i = 0; i < kept; ++i) prefix /= parts[i];
    std::error_code ec;
    if (!fs::exists(prefix, ec)) continue;
    fs::path out = fs::canonical(prefix, ec);
    // A prefix that exists but cannot be made canonical ends the search, rather than falling back
    // to a shorter one.
    if (ec) return std::nullopt;
    // The parts that do not exist yet are appended as given, since there is nothing on disk to
    // resolve.
    for (std::size_t i = kept; i < parts.size(); ++i) out /= parts[i];
    return out;
  }
  return std::nullopt;
}

// The exports folder under the root is always the first place. Locations of enabled folder targets
// join it only if the store is there and opens, so a store failure narrows the choice.
std::vector<std::string> export_places(const fs::path& root) {
  std::vector<std::string> places{(root / "exports").string()};
  if (!has_store_file(root)) return places;
  auto reg = store::open_cached(root);
  if (!reg) return places;
  for (const auto& t : sync::targets::load_sync_targets(*(*reg)->machine_db))
    if (t.kind == "folder" && t.enabled) places.push_back(t.location);
  return places;
}

// Both sides go through resolve_place(), so links and dots do not affect the comparison. On
// success the caller gets the resolved path, and should write to that one rather than to the text
// it was given.
Result<fs::path, Refused> check_export_place(std::string_view to, const std::vector<std::string>& places) {
  if (auto wanted = resolve_place(to)) {
    const std::vector<fs::path> mine(wanted->begin(), wanted->end());
    for (const auto& place : places) {
      auto resolved = resolve_place(place);
      // A place that cannot be resolved is passed over and does not block the others.
      if (!resolved) continue;
      const std::vector<fs::path> theirs(resolved->begin(), resolved->end());
      // Compared part by part, not as text: /data/exports admits itself and /data/exports/x, but
      // not /data/exports2. The length test must come first, because std::equal reads as many
      // parts of `mine` as `theirs` has.
      if (theirs.size() <= mine.size() && std::equal(theirs.begin(), theirs.end(), mine.begin())) return *wanted;
    }
  }
  std::string named;
  for (const auto& place : places) named += (named.empty() ? "" : ", ") + place;
  return std::unexpected(Refused{403, "choosing where an export is written is the person's: do it from the window "
                                      "(Settings → Sync). From here a bundle goes inside " + named + "."});
}

// Keeps ASCII letters, digits and hyphens and stops at 24 kept characters; dropped ones do not
// count towards the limit. "before quit!" becomes "beforequit", and a text with none of these
// gives an empty string.
std::string clean_reason(std::string_view reason) {
  std::string out;
  for (char c : reason) {
    if (out.size() == 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

json::Value checkpoint_answer(const std::string& project, const data_sync::CheckpointOutcome& outcome) {
  CheckpointAnswer a;
  a.project = project;
  a.skipped = outcome.skipped;
  // The outcome's own reason wins; "Locked" fills in only when it was busy and gave none.
  if (outcome.busy && !a.skipped) a.skipped = "Locked";
  // Must follow the lines above: once there are commits, the project was not skipped, even if the
  // outcome was also busy.
  if (!outcome.commits.empty()) a.skipped.reset();
  for (const auto& c : outcome.commits) a.commits.push_back({c.id, c.actor, c.run, c.work_order, c.files, c.subject});
  a.left_out = outcome.nested;
  return json::to_value(a);
}

json::Value sync_now_answer(const std::string& project, const std::vector<data_sync::SyncStatus>& results) {
  SyncNowAnswer a;
  a.project = project;
  for (const auto& s : results) {
    if (!a.summary.empty()) a.summary += "; ";
    a.summary += s.message;
    // "unchanged" is a success with nothing to do, so the states ok, unchanged and a third,
    // different one give failed 1.
    if (s.state != "ok" && s.state != "unchanged") ++a.failed;
    a.results.push_back({s.target, s.project, s.at, s.state, s.message, s.pushed, s.code});
  }
  return json::to_value(a);
}

// Reduces the engine's device to the three values enable_answer() needs, and passes a failure on
// as its message alone.
Result<Device, std::string> ensure_device(store::store_db::StoreDb& db) {
  auto current = data_sync::current_device(db);
  if (!current) return std::unexpected(current.error().message);
  return Device{current->id, current->kept_in, current->changed};
}

json::Value enable_answer(const data_sync::InitReport& report, double seconds, const Device& device) {
  EnableAnswer a;
  a.projects = report.projects;
  a.initialized = report.initialized;
  // The reason is sent wrapped, so a reason x reaches the client as "Some(x)"; failures below are
  // sent as they are.
  for (const auto& [project, why] : report.skipped) a.skipped.push_back({project, "Some(" + why + ")"});
  for (const auto& [project, error] : report.failed) a.failed.push_back({project, error});
  a.seconds = seconds;
  // id_changed is used twice: a changed id is also what makes restartNeeded true.
  a.device = {device.id, device.kept_in, device.id_changed, device.id_changed};
  return json::to_value(a);
}

json::Value schedule_json(const fs::path& root) {
  if (!has_store_file(root)) return kReportNull;
  auto reg = store::open_cached(root);
  if (!reg) return kReportNull;
  auto text = store::store_db::get_setting(*(*reg)->machine_db, "sync.schedule");
  // A failed read of the setting is treated like one that was never set, and config_from_setting()
  // supplies the schedule for that case.
  return json::to_value(schedule::config_from_setting(text ? *text : std::nullopt));
}

json::Value targets_json(const fs::path& root) {
  if (!has_store_file(root)) return json::Value(json::Array{});
  auto reg = store::open_cached(root);
  if (!reg) return json::Value(json::Array{});
  json::Value summary = data_sync::started() ? data_sync::overview() : kReportNull;
  // Points into `summary`, which therefore has to live until the loop over the targets is done.
  const json::Value* lines = summary.is_object() ? summary.as_object().find("targets") : nullptr;
  json::Array out;
  for (const auto& t : sync::targets::load_sync_targets(*(*reg)->machine_db)) {
    TargetState e{t.id, t.kind, t.name, t.location, t.enabled, t.autoPull, t.layout};
    // A target without ssh options is shown with the default ones, so the key holds an object in
    // both cases.
    e.ssh = json::to_value(t.ssh.value_or(sync::gitremote::SshOptions{}));
    e.seen = t.seen.size();
    const json::Object* mine = nullptr;
    // The first object of the engine's lines that names this target.
    if (lines && lines->is_array())
      for (const auto& l : lines->as_array()) {
        if (!l.is_object()) continue;
        if (const json::Value* id = l.as_object().find("id"); id && id->is_string() && id->as_string() == t.id) {
          mine = &l.as_object();
          break;
        }
      }
    // Takes a key from the engine's line and uses the fallback only when there is no line or no
    // such key; a null written by the engine is passed through as null.
    auto from = [&](const char* key, json::Value fallback) {
      if (mine)
        if (const json::Value* v = mine->find(key)) return *v;
      return fallback;
    };
    // Without a word from the engine, an enabled target reads "never" and a disabled one "off".
    e.state = from("state", json::Value(t.enabled ? "never" : "off"));
    e.last_ok_at = from("lastOkAt", kReportNull);
    e.error = from("error", kReportNull);
    e.error_class = from("class", kReportNull);
    e.waiting = from("waiting", json::Value(std::uint64_t{0}));
    out.push_back(json::to_value(e));
  }
  return json::Value(std::move(out));
}

// Collects what each source can give and goes on without the rest. `reg` stays null if the
// database file is absent or does not open, which leaves the selection at its defaults and the
// device unset. The engine's functions are called only once data_sync::started() has said yes.
json::Value status_report(const fs::path& root) {
  const bool engine = data_sync::started();
  const bool store_file = has_store_file(root);
  store::RegistryPtr reg;
  if (store_file)
    if (auto r = store::open_cached(root)) reg = *r;
  data_sync::Selection selection;
  if (reg) selection = data_sync::read_selection(*reg->machine_db);

  StatusReport o;
  o.enabled = engine && data_sync::enabled();
  o.root = root.string();
  o.git = git_probe();
  if (reg) o.device = device_state(*reg->machine_db);
  // The person's name needs both a running engine and a store file; a failed lookup leaves it
  // unset.
  if (engine && store_file)
    if (auto a = data_sync::person_name()) o.person = a->person;
  if (engine) o.driver = MergeDriverState{data_sync::merge_driver_path().string(), data_sync::merge_driver_found()};
  if (engine) o.waiting = data_sync::pending_projects();
  for (const auto& id : v2_projects(root)) {
    // With the engine off, a default status stands in, so the projects and their facts are still
    // listed.
    json::Value state = data_sync::to_json(engine ? data_sync::status(id) : data_sync::ProjectSyncStatus{});
    json::Object e = state.is_object() ? state.as_object() : json::Object{};
    const fs::path folder = root / id;
    std::error_code ec;
    sync::conflict::FolderFiles files(folder);
    // Read from the project's folder, not from the engine, so conflicts are counted while sync is
    // off. The sum over the projects becomes the report's own conflictsOpen.
    const std::uint64_t open = sync::conflict::count_open(files);
    o.conflicts_open += open;
    ProjectSyncFacts facts{id, fs::exists(folder / ".git", ec), open, data_sync::included(selection, id),
                           data_sync::is_excluded(selection, id), data_sync::is_private(selection, id)};
    // The engine's state comes first, the report's facts after it.
    json::Value facts_value = json::to_value(facts);
    for (auto& [key, v] : facts_value.as_object()) e.push_back(key, std::move(v));
    o.projects.push_back(json::Value(std::move(e)));
  }
  o.targets = targets_json(root);
  o.schedule = schedule_json(root);
  // With the engine off the summary is null, but the guard is an empty array, so clients can go
  // through it without a check.
  o.summary = engine ? data_sync::overview() : kReportNull;
  o.guard = engine ? data_sync::guard_json() : json::Value(json::Array{});
  return json::to_value(o);
}

}  // namespace rez::data_sync_api

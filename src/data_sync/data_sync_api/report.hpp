#pragma once
// The sync API's shared checks with their sentences, and the answers it
// builds from the engine, the root's store and the project folders. No HTTP
// here: a refusal is a status and a sentence, which the routes answer as
// {"error": sentence}.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "data_sync/bundles/trust.hpp"
#include "data_sync/mod/mod.hpp"
#include "store/machine/machine.hpp"

namespace rez::data_sync_api {

struct Refused {
  std::uint16_t status = 400;
  std::string sentence;
  bool operator==(const Refused&) const = default;
};

inline const Refused kNoEngine{503, "the sync engine is not running in this process"};
inline const Refused kSyncOff{409, "sync is off: switch it on first (Settings → Sync)"};

// 403 unless the caller is exactly "ui".
std::optional<Refused> require_window_client(std::string_view actor, std::string_view what);
// 403 unless the caller is the person (actor::caller_is_person): never the
// terminal credential, a grant or the MCP server, whatever else it says.
std::optional<Refused> person_only(bool person, std::string_view what);
// 404 unless the id is a valid project name whose folder holds rez.json.
std::optional<Refused> require_v2_project(const std::filesystem::path& root, std::string_view id);

// A full path with its "." and ".." parts taken out (a ".." above the top
// fails) and the deepest part of it that exists in its canonical form, the
// rest appended; none when it cannot be resolved.
std::optional<std::filesystem::path> resolve_place(std::string_view path);
// Where a caller other than the window may export: the folder "exports"
// under the projects root, then the location of every enabled folder
// target, as written.
std::vector<std::string> export_places(const std::filesystem::path& root);
// The place an export by a caller other than the window is written to: the
// requested path resolved once, when it lies inside (part by part) one of
// the places resolved the same way; else 403 with the places named.
Result<std::filesystem::path, Refused> check_export_place(std::string_view to, const std::vector<std::string>& places);

// ASCII letters, digits and "-" kept in order, at most 24 of them.
std::string clean_reason(std::string_view reason);

// The answers' records, their members in the order the answers give them.
struct CheckpointCommit {
  std::string sha, actor;
  std::optional<std::string> run, work_order;
  std::uint64_t files = 0;
  std::string subject;
  static const json::Record<CheckpointCommit>& json_record();
};
struct CheckpointAnswer {
  std::string project;
  std::optional<std::string> skipped;
  std::vector<CheckpointCommit> commits;
  std::vector<std::string> left_out;
  static const json::Record<CheckpointAnswer>& json_record();
};
struct SyncResult {
  std::string target, project, at, state, summary;
  bool pushed = false;
  std::optional<std::string> error_class;
  static const json::Record<SyncResult>& json_record();
};
struct SyncNowAnswer {
  std::string project, summary;
  std::uint64_t failed = 0;
  std::vector<SyncResult> results;
  static const json::Record<SyncNowAnswer>& json_record();
};
struct ProjectNote {  // a project left out or failed by enable, and why
  std::string project, why;
  static const json::Record<ProjectNote>& json_record();
};
struct ProjectFailure {
  std::string project, error;
  static const json::Record<ProjectFailure>& json_record();
};
struct EnabledDevice {
  std::string id, kept_in;
  bool id_changed = false, restart_needed = false;
  static const json::Record<EnabledDevice>& json_record();
};
struct EnableAnswer {
  bool enabled = true;
  std::uint64_t projects = 0, initialized = 0;
  std::vector<ProjectNote> skipped;
  std::vector<ProjectFailure> failed;
  double seconds = 0;
  EnabledDevice device;
  static const json::Record<EnableAnswer>& json_record();
};
// A stored target with the engine's state of it.
struct TargetState {
  std::string id, kind, name, location;
  bool enabled = true, auto_pull = true;
  std::optional<std::string> layout;
  json::Value ssh;
  std::uint64_t seen = 0;
  json::Value state, last_ok_at, error, error_class, waiting;
  static const json::Record<TargetState>& json_record();
};
// A believed source of bundles, as the trusted list shows it.
using TrustedKey = bundles::TrustedSource;
// git as the report sees it: its version, or why it does not run.
struct GitProbe {
  bool ok = false;
  std::optional<std::string> version, error, error_class;
  static const json::Record<GitProbe>& json_record();
};
struct DeviceState {
  std::string id;
  std::optional<std::string> public_key;  // when it matches the id
  static const json::Record<DeviceState>& json_record();
};
struct MergeDriverState {
  std::string program;
  bool found = false;
  static const json::Record<MergeDriverState>& json_record();
};
// What the report adds to the engine's state of a project.
struct ProjectSyncFacts {
  std::string id;
  bool repo = false;
  std::uint64_t conflicts_open = 0;
  bool included = false, excluded = false, is_private = false;
  std::optional<std::string> remote;  // not reported yet: null
  static const json::Record<ProjectSyncFacts>& json_record();
};
struct StatusReport {
  bool enabled = false;
  std::string root;
  GitProbe git;
  std::optional<DeviceState> device;
  json::Value person;
  std::optional<MergeDriverState> driver;
  std::vector<std::string> waiting;
  json::Array projects;  // the engine's state of each, with the report's facts after it
  std::uint64_t conflicts_open = 0;
  json::Value targets, schedule, summary, guard;
  static const json::Record<StatusReport>& json_record();
};

// {project, skipped, commits [{sha, actor, run, workOrder, files, subject}], leftOut}
json::Value checkpoint_answer(const std::string& project, const data_sync::CheckpointOutcome& outcome);
// {project, summary, failed, results [{target, project, at, state, summary, pushed, class}]}
json::Value sync_now_answer(const std::string& project, const std::vector<data_sync::SyncStatus>& results);

// This machine as a sync device: the key loaded (a first one made when
// none is on record; one on record is never made again), its id and public
// key recorded in the root's machine database.
struct Device {
  std::string id;
  std::string kept_in;
  bool id_changed = false;
};
Result<Device, std::string> ensure_device(store::store_db::StoreDb& db);
json::Value enable_answer(const data_sync::InitReport& report, double seconds, const Device& device);

// The status report; never fails (what cannot be read is null, false or empty).
json::Value status_report(const std::filesystem::path& root);
// The stored targets with the engine's state of each (defaults without one).
json::Value targets_json(const std::filesystem::path& root);
// The stored schedule, the default without one; null when the root has no store.
json::Value schedule_json(const std::filesystem::path& root);

}  // namespace rez::data_sync_api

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

#include "base/json/value.hpp"
#include "base/result/result.hpp"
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

// ASCII letters, digits and "-" kept in order, at most 24 of them.
std::string clean_reason(std::string_view reason);

// {project, skipped, commits [{sha, actor, run, workOrder, files, subject}], leftOut}
json::Value checkpoint_answer(const std::string& project, const data_sync::CheckpointOutcome& outcome);
// {project, summary, failed, results [{target, project, at, state, summary, pushed, class}]}
json::Value sync_now_answer(const std::string& project, const std::vector<data_sync::SyncStatus>& results);

// This machine as a sync device: the key made when there is none, its id
// and public key recorded in the root's machine database.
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
// "sync.follows" as stored; [] when it does not read.
json::Value follows_json(const std::filesystem::path& root);
// The trusted keys with the names the person gave them; [] when they cannot be read.
json::Value trusted_json(const std::filesystem::path& root);

}  // namespace rez::data_sync_api

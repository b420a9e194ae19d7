#pragma once
// The secrets sync with one shared Postgres database carrying Supabase
// Vault: the reconciliation of the vault's shared entries against the
// database's secrets and its sidecar table public.rez_secrets_sync, the
// target (its URL kept only as the machine credential SUPABASE_SYNC_DB_URL),
// the database's health, and the status the routes show. Every call blocks
// (the database, the vault file); the routes run them on the blocking pool.
// The state file, tombstones and the wake-up signal are
// secrets/secrets_sync's.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "secrets/secrets_sync/secrets_sync.hpp"

namespace rez::db {
class DbPool;
}

namespace rez::secrets_sync {

inline constexpr const char* kOffSentence =
    "Supabase Vault sync is off while the vault backend is OpenBao — OpenBao is the store, and sharing between "
    "machines goes through a vault home";
inline constexpr const char* kUrlCredential = "SUPABASE_SYNC_DB_URL";

struct SyncError {
  std::string name;  // a remote name, or "*" for the whole run
  std::string message;
  static const json::Record<SyncError>& json_record();
};

struct SyncReport {
  std::uint32_t pulled = 0;
  std::uint32_t pushed = 0;
  std::uint32_t deletedLocal = 0;
  std::uint32_t deletedRemote = 0;
  std::vector<std::string> conflicts;
  std::vector<std::string> pending;
  std::vector<SyncError> errors;
  std::string at;
  static const json::Record<SyncReport>& json_record();
};

// What the shared database offers this connection.
struct SyncHealth {
  std::optional<std::string> extVersion;  // written as null when absent
  bool canCreate = false;
  bool canRead = false;
  bool sidecarReady = false;
  bool anonLockedOut = false;
  std::optional<std::string> error;  // left out when absent
  static const json::Record<SyncHealth>& json_record();
};

// The target as the routes show it; never the URL itself.
struct SyncTargetStatus {
  bool configured = false;
  std::optional<Preset> preset;
  std::string label;
  bool enabled = false;
  bool defaultShare = false;
  std::string machineId;
  std::optional<std::string> urlRedacted;
  std::optional<std::string> urlFingerprint;
  std::optional<std::string> lastSyncAt;
  std::optional<SyncHealth> health;
  static const json::Record<SyncTargetStatus>& json_record();
};

struct PutTargetBody {
  std::optional<Preset> preset;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> ref;
  std::optional<std::string> password;
  std::optional<std::string> region;
  std::optional<bool> enabled;
  std::optional<bool> defaultShare;
  static const json::Record<PutTargetBody>& json_record();
};

struct TestBody {
  std::optional<std::string> url;
  static const json::Record<TestBody>& json_record();
};

struct SyncCounts {
  std::uint64_t local = 0, shared = 0, pending = 0, conflict = 0, never = 0;
  static const json::Record<SyncCounts>& json_record();
};

struct SyncConflict {
  std::string id, name, service;
  json::Value scope;
  std::string localUpdatedAt;
  std::optional<std::string> remoteUpdatedAt;
  std::optional<std::string> remoteBy;
  static const json::Record<SyncConflict>& json_record();
};

struct SyncStatus {
  bool configured = false;
  bool enabled = false;
  std::optional<std::string> lastSyncAt;
  std::optional<SyncReport> lastReport;
  SyncCounts counts;
  std::vector<SyncConflict> conflicts;
  std::string backend;
  std::optional<std::string> offReason;
  static const json::Record<SyncStatus>& json_record();
};

// --- the engine ------------------------------------------------------------
// One reconciliation; never fails as a whole (failures are in the report).
// One run at a time in the process.
SyncReport run();
// The last report of a run that reached the database, in this process.
std::optional<SyncReport> last_report();
// A preset is set, sync is enabled and the vault is the local file.
bool is_enabled();
// The 8-hex fingerprint of a value (FNV-1a 64, upper 32 bits).
std::string value_fingerprint(std::string_view value);

// The connection slot: the pool for a URL, kept while the URL stays the
// same; a failure leaves the slot as it was.
Result<db::DbPool> connection_for(const std::string& url);
void forget_connection();

// --- the target ---------------------------------------------------------------
// True when one of the hosts is exactly 127.0.0.1, ::1 or localhost (any case).
bool has_loopback_host(const std::vector<std::string>& hosts);
Result<SyncTargetStatus> put_target(const PutTargetBody& body);
SyncTargetStatus target_status();
Result<SyncHealth> test_connection(const std::optional<std::string>& url);
// How many entries were made local again.
Result<std::uint64_t> forget_target();
SyncHealth explain_missing_extension(std::optional<Preset> preset, SyncHealth health);
Result<SyncStatus> status();

// The local Supabase stack's status for the managed-local preset (a JSON
// object with DB_URL once it runs; none when it is not running). Filled by
// the module that runs the managed services; none until then.
using LocalStackStatus = std::function<Result<std::optional<json::Value>>()>;
void set_local_stack_status(LocalStackStatus fn);

// The host of the hosted service's connection pooler for a region.
std::string cloud_pooler_host(const std::string& region);

}  // namespace rez::secrets_sync

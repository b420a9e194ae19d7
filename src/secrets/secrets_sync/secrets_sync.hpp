#pragma once
// The secrets sync's own state on this machine: the target's settings in
// secrets-sync.json (never the connection URL: that is the machine
// credential SUPABASE_SYNC_DB_URL), the tombstones of shared entries deleted
// here, the shared name of an entry, and the wake-up signal of the sync loop.
// The engine that talks to the shared database stands above this floor
// (storedb/vault_sync); the vault calls in here when it stores or removes a
// shared entry. Every call that touches the file blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::secrets_sync {

// Where the shared database lives.
enum class Preset : std::uint8_t { ManagedLocal, Custom, Cloud, RezDatabase };
const json::Words<Preset>& json_words(Preset);
std::string_view preset_word(Preset p);

// A shared entry deleted on this machine, to be carried to the database.
struct Tombstone {
  std::string name;
  std::string deletedAt;
  bool operator==(const Tombstone&) const = default;
  static const json::Record<Tombstone>& json_record();
};

// secrets-sync.json: every member may be missing on reading (its default);
// all eight are written.
struct SecretsSyncState {
  std::int64_t version = 1;
  std::optional<Preset> preset;
  std::string label;
  bool enabled = false;
  bool defaultShare = false;
  std::string machineId;
  std::optional<std::string> lastSyncAt;
  std::vector<Tombstone> tombstones;
  static const json::Record<SecretsSyncState>& json_record();
};

// secrets-sync.json in the configuration folder.
std::string state_path();

// Held from the read to the save of every change of the state file: the
// process's own mutex, then an exclusive flock on secrets-sync.json.lock
// (0600), so the service and the terminal tool never lose each other's
// tombstones. Not re-entrant.
class StateLock {
 public:
  StateLock();
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// The parsed file; none when it is absent, unreadable or not of this form.
std::optional<SecretsSyncState> read_state_file();
// The state under the lock, or the defaults.
SecretsSyncState load_state();
// Written whole (temporary sibling, flushed, renamed), 0600 in a 0700
// folder. The caller holds the StateLock.
Status save_state(const SecretsSyncState& state);

// "rez/<scope>/<service>/<name>", the scope "global" or "project:<id>".
std::string remote_name(const std::optional<std::string>& project, std::string_view service, std::string_view name);
// The parts of a remote name; none when it is not of that shape (service
// and name not empty; the name keeps any further '/').
struct RemoteParts {
  std::optional<std::string> project;
  std::string service;
  std::string name;
};
std::optional<RemoteParts> split_remote_name(std::string_view remote);

// The shared name's tombstone, unless one is there; a failed save is logged.
void record_tombstone(const std::string& remote);

// Wakes the sync loop: a waiting loop at once; otherwise one signal is kept
// for its next wait.
void wake();
// Takes the kept signal: true when one was there.
bool take_wake();

// A target is set and new entries are to be shared (the vault, which only
// stores on the local file, asks this for a new entry).
bool shares_new_entries();

// Unix milliseconds of an RFC 3339 time in UTC ("Z" or "+00:00"), trimmed;
// any other zone gives none.
std::optional<std::int64_t> parse_utc_stamp(std::string_view text);

// A version-4 UUID from the system's random source.
std::string new_machine_id();

}  // namespace rez::secrets_sync

#pragma once
// The local vault: vault.json in the configuration folder (0600, in a 0700
// folder), one entry per secret, each value encrypted under the master key
// kept in the system's credential store. Every call loads the file afresh
// and blocks.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::openbao {
class OpenBaoClient;
}

namespace rez::vault {

// The version of the shared store an entry last agreed with, as secrets
// sync made it: that version's time, who wrote it, the store's fingerprint
// of the value.
struct RemoteStamp {
  std::string updatedAt, by, fingerprint;
  static const json::Record<RemoteStamp>& json_record();
};

// The other value of a pending sync conflict, sealed under this machine's
// master key like an entry's own, with the time and writer of its stamp.
struct ConflictShadow {
  std::string ciphertext, nonce, updatedAt, by;
  static const json::Record<ConflictShadow>& json_record();
};

struct VaultEntry {
  std::string id, name, service;
  std::optional<std::string> project;  // none: global
  std::vector<std::string> tags;
  std::string created_at, updated_at, ciphertext, nonce;
  std::string sync = "local";
  std::optional<RemoteStamp> remote;
  std::optional<ConflictShadow> conflict;
};

using MasterKey = std::array<unsigned char, 32>;

// Held while the vault file is read, changed and saved, and while the master
// key is read or made: an exclusive flock on vault.json.lock (0600) beside
// the file, so the service and the terminal tool never lose each other's
// entries nor make two master keys. Let go when destroyed.
class VaultFileLock {
 public:
  explicit VaultFileLock(int fd) : fd_(fd) {}
  VaultFileLock(VaultFileLock&& o) noexcept;
  VaultFileLock(const VaultFileLock&) = delete;
  VaultFileLock& operator=(const VaultFileLock&) = delete;
  VaultFileLock& operator=(VaultFileLock&&) = delete;
  ~VaultFileLock();

 private:
  int fd_;
};
// Blocks until the lock is held. Not re-entrant: a holder never asks again.
Result<VaultFileLock> lock_vault_file();

// The key, made and stored on first use (under the vault file lock); the
// caller wipes its copy.
Result<MasterKey> master_key();
struct Sealed {
  std::string ciphertext, nonce;
};
Result<Sealed> encrypt_value(const MasterKey& key, std::string_view value);
Result<std::string> decrypt_value(const MasterKey& key, std::string_view ciphertext, std::string_view nonce);

std::string vault_file();
Result<std::vector<VaultEntry>> load_entries();
std::optional<std::string> save_file(const std::vector<VaultEntry>& entries);
// The age seed key's entry: global, service "seed", name "age-key".
bool is_seed_key(const std::optional<std::string>& project, std::string_view service, std::string_view name);
std::optional<std::string> check_names(std::string_view service, std::string_view name);
std::string new_entry_id();
// The entry without its value, as lists and answers show it.
json::Value entry_meta(const VaultEntry& e);

// Exactly one scope's entries: a project's (not the global ones), or with
// no project the global ones only. A listing without a filter gives every
// entry.
struct ScopeFilter {
  std::optional<std::string> project;
  bool passes(const std::optional<std::string>& p) const { return p == project; }
};

// What a back end's store is asked: the entry matched by service, name and
// scope is replaced (keeping its id, creation time and state unless
// `forced_state` is given), else made in `new_state`.
struct StoreRequest {
  std::string name, service, value;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  std::string new_state = "local";
  std::optional<std::string> forced_state;
};

// The operations below go to the active back end, taken once per call: the
// local file, or OpenBao; while a configured OpenBao cannot be used they
// fail with its "vault backend unavailable" reason and find nothing: the
// local file never stands in for OpenBao.
Result<std::vector<VaultEntry>> list_entries(const std::optional<ScopeFilter>& filter);
// Names checked, then stored; a new entry is shared when secrets sync
// shares new entries and the vault is the local file. Wakes secrets sync.
Result<VaultEntry> store_entry(const std::string& service, const std::string& name, const std::string& value,
                              const std::optional<std::string>& project, const std::vector<std::string>& tags);
// The local file's half of store_entry, whatever the active back end: an
// entry made here takes `new_state`, a replaced one keeps its own unless
// `forced_state` is given.
Result<VaultEntry> create_or_replace(const std::string& service, const std::string& name, const std::string& value,
                                 const std::optional<std::string>& project, const std::vector<std::string>& tags,
                                 const std::string& new_state,
                                 const std::optional<std::string>& forced_state = std::nullopt);
// One service's entries in one scope (none: the global one), in the active
// back end's order; on OpenBao read from its folder, not the listing cache.
Result<std::vector<VaultEntry>> list_service_entries(const std::optional<std::string>& project,
                                                     const std::string& service);
// A value another local service holds, mirrored here in state never (it
// never leaves this machine), without tags: nothing is written when the
// entry already holds exactly that value in state never. On the local file
// and on OpenBao alike; secrets sync is not woken.
Status put_secret(const std::optional<std::string>& project, const std::string& service, const std::string& name,
                  const std::string& value);
// The entries of the OpenBao the vault left (the switched-back notice's live
// back end) written into the local file: the copy-back result {copied,
// same, differs, failed, overwrite, at, backup?}. With `overwrite` the file
// is copied to vault.json.before-copy-back-<unix seconds> first.
Result<json::Value> copy_back(bool overwrite);
// The value, remembered so that later texts can be redacted.
Result<std::string> reveal_value(const VaultEntry& e);
std::optional<std::string> remove_entry(const VaultEntry& e);
// Shared: a local entry becomes shared (one observed from another local
// service, state never, is refused with "cannot share …"); not shared: the
// entry is local again, without its remote stamp and conflict.
Result<VaultEntry> share_entry(const std::string& id, bool shared);
// Every local entry made shared; how many. Only on the local file.
Result<std::uint64_t> share_all();
// A pending sync conflict settled: the shared store's value kept (shared), or
// the local one (pending, to be written there).
Result<VaultEntry> resolve_conflict(const std::string& id, bool keep_remote);
std::optional<VaultEntry> find_entry(const std::optional<std::string>& project, const std::string& service,
                                     const std::string& name);
// The entry of an id; "no such vault entry: '<id>'" when none has it.
Result<VaultEntry> get_entry(const std::string& id);
// A machine-wide entry read as a setting: its value trimmed; none when the
// entry is missing, cannot be revealed or is blank.
std::optional<std::string> setting_value(const std::string& service, const std::string& name);
// Changes whenever the vault's content may have changed: this process's
// writes, and the file's identity, size and time (another process's); while
// the vault is on OpenBao, whose other writers it cannot see, also with
// each 30-second period of the clock. A value cached from the vault is good
// while this stays the same.
std::uint64_t change_stamp();
std::uint64_t change_stamp_at(std::chrono::system_clock::time_point now);

// --- the secrets sync's operations: always on the local file ------------------
// The active back end is the local file.
bool backend_is_local();
// The entry's stamp; none when it has none.
inline std::optional<RemoteStamp> stamp_of(const VaultEntry& e) { return e.remote; }
// The entries in state shared, pending or conflict, in file order.
Result<std::vector<VaultEntry>> sync_candidates();
// The entry's value, remembered for redaction (nothing is logged).
Result<std::string> value_for_sync(const std::string& id);
// Shared, with that stamp (a conflict shadow stays).
Status mark_pushed(const std::string& id, const RemoteStamp& stamp);
// One of the five states.
Status set_sync_state(const std::string& id, const std::string& state);
// The entry a shared value goes to: by id, or by service, name and scope
// (made when none matches).
struct EntryKey {
  std::optional<std::string> id;
  std::string service, name;
  std::optional<std::string> project;
};
// The shared value taken: its stamp's time, shared, no shadow.
Result<VaultEntry> apply_remote_value(const EntryKey& key, const std::string& value, const RemoteStamp& stamp);
// In conflict: the shared value kept sealed as the shadow, the stamp its
// version; the entry's own value stays.
Status record_conflict(const std::string& id, const std::string& value, const RemoteStamp& stamp);
// Removed because the shared copy was deleted (no tombstone).
Status forget_entry(const std::string& id);
// Every shared, pending and conflict entry local again, without stamp or
// shadow; how many. Nothing while the back end is not the local file.
Result<std::uint64_t> unshare_all();

// --- the one-time copy of the local file into OpenBao -----------------------------
// vault-openbao-import.json in the configuration folder: once it exists the
// copy is done and its content (or {"done": true}) is the answer. Otherwise
// the local entries are decrypted and copied (none: {"imported": 0,
// "skipped": 0, "note": "no local vault entries to import"}, no marker), and
// the report is written whole to the marker. The local file stays.
Result<json::Value> import_local_once(const openbao::OpenBaoClient& c);
// For the active back end, when it is a usable OpenBao and its copy has not
// been started in this process: on a thread of its own, the copy tried until
// it succeeds (after 10, 30, 90, 270, then every 600 seconds) while that back
// end stays the active one, its report or {"error", "retryInSecs"} kept in
// the client's report slot; an OpenBao that is not this machine's own
// (mode other than "local") is not copied into.
void start_openbao();

}  // namespace rez::vault

// The reconciliation of the vault's shared entries with the shared
// database, the connection slot and the last report.
#include <map>
#include <mutex>
#include <set>

#include "base/hash/hash.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/logs/logs.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/kg.hpp"
#include "storedb/vault_sync/vault_sync.hpp"

namespace rez::secrets_sync {

// Reconciles the vault's shared entries with a shared Postgres database, one remote name at a
// time. A run takes a snapshot of local entries, sidecar rows and tombstones, joins them by remote
// name and lets decide choose between push, pull, delete, conflict and nothing. That choice rests
// on three fingerprints: the local value's, the sidecar row's and the one in the stamp left by the
// last sync. One connection pool is kept in a slot keyed by URL, and the last finished report is
// kept in memory. A single mutex serialises runs; the locks for slot, state file and report are
// taken one after another inside it.
const json::Record<SyncError>& SyncError::json_record() {
  static const auto r = json::record<SyncError>("SyncError", json::field("name", &SyncError::name),
                                                json::field("message", &SyncError::message));
  return r;
}

const json::Record<SyncReport>& SyncReport::json_record() {
  static const auto r = json::record<SyncReport>(
      "SyncReport", json::field("pulled", &SyncReport::pulled).defaulted(),
      json::field("pushed", &SyncReport::pushed).defaulted(),
      json::field("deletedLocal", &SyncReport::deletedLocal).defaulted(),
      json::field("deletedRemote", &SyncReport::deletedRemote).defaulted(),
      json::field("conflicts", &SyncReport::conflicts).defaulted(),
      json::field("pending", &SyncReport::pending).defaulted(), json::field("errors", &SyncReport::errors).defaulted(),
      json::field("at", &SyncReport::at).defaulted());
  return r;
}

namespace {

// Held for a whole run, so a run asked for over HTTP waits for the loop's run instead of working
// on the same names beside it. The mutex is allocated and not freed, which keeps it valid for
// threads still alive during static destruction.
std::mutex& sync_run_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Holds at most one pool together with the URL it was opened for. connection_for keeps mu locked
// while it opens, so two callers with the same new URL do not both open one.
struct SyncSlot {
  std::mutex mu;
  std::optional<std::pair<std::string, db::DbPool>> held;
};
SyncSlot& sync_slot() {
  static SyncSlot* s = new SyncSlot();
  return *s;
}

// The report stays empty until a run gets as far as sync_finish. A run that stops earlier, for
// want of a preset, URL or connection, leaves the previous report in place.
struct SyncLast {
  std::mutex mu;
  std::optional<SyncReport> report;
};
SyncLast& sync_last() {
  static SyncLast* s = new SyncLast();
  return *s;
}

// What happened to one remote name.
enum class Outcome { Nothing, Pushed, Pulled, DeletedLocal, DeletedRemote, Conflict };

using SyncResult = Result<Outcome>;

// Builds the JSON stored as the secret's description. The value must stay out of it, because the
// description is handed to the database as a text of its own beside the secret.
std::string sync_description(const vault::VaultEntry& e, const std::string& machine) {
  json::Array tags;
  for (const auto& t : e.tags) tags.push_back(json::Value(t));
  json::Object o;
  o.push_back("v", json::Value(std::int64_t{1}));
  o.push_back("tags", json::Value(std::move(tags)));
  o.push_back("updatedAt", e.updated_at);
  o.push_back("by", machine);
  o.push_back("envelope", "none");
  return json::write(json::Value(std::move(o)));
}

// Positional: time, machine, fingerprint, the same order as the braces passed to mark_pushed in
// push_entry.
vault::RemoteStamp stamp_of_row(const db::SidecarRow& row) { return {row.updated_at, row.by, row.fingerprint}; }

// The shared value of a name: read failures and a missing secret are errors.
Result<std::string> shared_value(const db::DbPool& pool, const std::string& remote) {
  auto v = db::read_vault_secret(pool, remote);
  if (!v) return std::unexpected(v.error());
  // A row can outlive its secret: decide removes the secret first and rewrites the row second, so
  // another machine may read in between.
  if (!*v) return fail("sidecar names '" + remote + "' but the secret itself is gone");
  return std::move(**v);
}

// Writes the secret, then its sidecar row, then the local stamp. The row is what other machines
// compare against, so it must not announce a fingerprint before the secret behind it is there.
SyncResult push_entry(const db::DbPool& pool, const vault::VaultEntry& e, const std::string& remote,
                      const std::string& machine) {
  auto value = vault::value_for_sync(e.id);
  if (!value) return std::unexpected(value.error());
  const std::string print = value_fingerprint(*value);
  Status wrote = db::vault_put_job(pool, remote, *value, sync_description(e, machine));
  if (wrote) wrote = db::sidecar_put_job(pool, db::SidecarRow{remote, e.updated_at, std::nullopt, machine, print});
  // The local stamp is left alone on failure. With stamp A, local B and the row still at A, the
  // next pass sees a local change and pushes again.
  if (!wrote) {
    (void)vault::set_sync_state(e.id, "pending");
    return std::unexpected(wrote.error());
  }
  // If only this step fails, the database is already up to date; the next pass finds equal
  // fingerprints in compare_entry and repairs the stamp there.
  if (auto marked = vault::mark_pushed(e.id, {e.updated_at, machine, print}); !marked)
    return std::unexpected(marked.error());
  return Outcome::Pushed;
}

// Settles a name that exists on both sides with a live row. Fingerprints are compared first, so
// the shared secret is fetched only for a pull or a conflict.
SyncResult compare_entry(const db::DbPool& pool, const vault::VaultEntry& e, const db::SidecarRow& row,
                         const std::string& remote, const std::string& machine) {
  auto value = vault::value_for_sync(e.id);
  if (!value) return std::unexpected(value.error());
  const std::string f = value_fingerprint(*value);
  const auto stamp = vault::stamp_of(e);
  if (f == row.fingerprint) {
    // Both sides hold the same value but the stamp is missing or old, so only the local stamp is
    // renewed. Nothing is written to the database and the name is not counted.
    if (!stamp || stamp->fingerprint != row.fingerprint)
      if (auto marked = vault::mark_pushed(e.id, stamp_of_row(row)); !marked) return std::unexpected(marked.error());
    return Outcome::Nothing;
  }
  // Local and row differ here, so the stamp can match one of them at most. Stamp A, local B, row A
  // is a push; stamp A, local A, row B is a pull; stamp A, local B, row C, or no stamp at all, is
  // a conflict.
  const bool conflict = !stamp || !((stamp->fingerprint == f) != (stamp->fingerprint == row.fingerprint));
  if (!conflict && stamp->fingerprint == row.fingerprint) return push_entry(pool, e, remote, machine);
  auto shared = shared_value(pool, remote);
  if (!shared) return std::unexpected(shared.error());
  if (!conflict) {
    auto applied = vault::apply_remote_value(vault::EntryKey{e.id, {}, {}, {}}, *shared, stamp_of_row(row));
    if (!applied) return std::unexpected(applied.error());
    return Outcome::Pulled;
  }
  if (auto marked = vault::record_conflict(e.id, *shared, stamp_of_row(row)); !marked)
    return std::unexpected(marked.error());
  return Outcome::Conflict;
}

// The order of the checks matters: a tombstone beats everything, a conflict waits untouched until
// it is resolved, and row is dereferenced only after the case without a row has returned.
SyncResult decide(const db::DbPool& pool, const std::string& remote, const vault::VaultEntry* local,
                  const db::SidecarRow* row, bool tombstone, const std::string& machine) {
  if (tombstone) {
    if (auto d = db::vault_delete_job(pool, remote); !d) return std::unexpected(d.error());
    const std::string now = time::now_rfc3339();
    // The row is kept with deleted_at set, so other machines learn of the deletion. If this write
    // fails, the tombstone stays in the state file and the next run tries again.
    if (auto w = db::sidecar_put_job(pool, db::SidecarRow{remote, now, now, machine, ""}); !w)
      return std::unexpected(w.error());
    return Outcome::DeletedRemote;
  }
  if (local && local->sync == "conflict") return Outcome::Nothing;
  if (local && !row) return push_entry(pool, *local, remote, machine);
  if (local && row->deleted_at) {
    auto value = vault::value_for_sync(local->id);
    if (!value) return std::unexpected(value.error());
    const auto stamp = vault::stamp_of(*local);
    // The shared copy was deleted elsewhere. An entry unchanged since its last sync follows and is
    // removed; one edited since, or without a stamp, is pushed and makes the row live again.
    if (stamp && stamp->fingerprint == value_fingerprint(*value)) {
      if (auto gone = vault::forget_entry(local->id); !gone) return std::unexpected(gone.error());
      return Outcome::DeletedLocal;
    }
    return push_entry(pool, *local, remote, machine);
  }
  if (local) return compare_entry(pool, *local, *row, remote, machine);
  if (!row || row->deleted_at) return Outcome::Nothing;
  // A live shared value this machine has not seen: imported.
  auto parts = split_remote_name(remote);
  if (!parts) return fail("remote name '" + remote + "' does not match the rez/<scope>/<service>/<name> shape");
  // An entry of the same key that this machine keeps to itself is not
  // overwritten by another machine's shared value.
  if (auto mine = vault::find_entry(parts->project, parts->service, parts->name))
    return fail("a " + mine->sync + " entry " + mine->name + " (" + mine->service +
                ") is kept on this machine only; share it to take the shared value");
  auto shared = shared_value(pool, remote);
  if (!shared) return std::unexpected(shared.error());
  // No id is given because the entry is new here; it is keyed by service, name and project. A pull
  // onto an existing entry passes the id alone.
  auto applied = vault::apply_remote_value(vault::EntryKey{std::nullopt, parts->service, parts->name, parts->project},
                                           *shared, stamp_of_row(*row));
  if (!applied) return std::unexpected(applied.error());
  return Outcome::Pulled;
}

void sync_note(const vault::VaultEntry* local, const std::string& remote, std::string_view what) {
  const std::string who = local ? local->name + " (" + local->service + ")" : remote;
  logs::info_with_details("vault", "synced " + who + ": " + std::string(what));
}

// The end of a run that reached the database: lastSyncAt and the report kept.
SyncReport sync_finish(SyncReport report) {
  {
    // The state is read again under the lock, so that changes saved while the run was going on are
    // kept and only lastSyncAt moves.
    StateLock held;
    SecretsSyncState state = read_state_file().value_or(SecretsSyncState{});
    state.lastSyncAt = report.at;
    (void)save_state(state);
  }
  std::lock_guard lk(sync_last().mu);
  sync_last().report = report;
  return report;
}

}  // namespace

// The upper 32 bits of the 64-bit hash as eight lowercase hex digits, zero-padded:
// 0x00ab12cd99887766 gives 00ab12cd. The buffer's ninth byte is for the terminator.
std::string value_fingerprint(std::string_view value) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(hash::fnv1a64(value) >> 32));
  return out;
}

Result<db::DbPool> connection_for(const std::string& url) {
  auto& slot = sync_slot();
  std::lock_guard lk(slot.mu);
  if (slot.held && slot.held->first == url) return slot.held->second;
  auto pool = db::open_pool(url);
  if (!pool) return std::unexpected(pool.error());
  // Reached only after a successful open, so a URL that fails leaves the held pool as it was. A
  // pool for another URL is replaced.
  slot.held.emplace(url, *pool);
  return *pool;
}

void forget_connection() {
  auto& slot = sync_slot();
  // Declared before the lock guard, so it is destroyed after it: the old pool is let go once the
  // mutex is free.
  std::optional<std::pair<std::string, db::DbPool>> gone;
  std::lock_guard lk(slot.mu);
  gone.swap(slot.held);
}

std::optional<SyncReport> last_report() {
  std::lock_guard lk(sync_last().mu);
  return sync_last().report;
}

// The loop asks this before each pass. run does not look at the enabled flag itself, so a run
// started by hand works while the sync is switched off.
bool is_enabled() {
  const auto state = load_state();
  return state.enabled && state.preset && vault::backend_is_local();
}

SyncReport run() {
  std::lock_guard running(sync_run_lock());
  SyncReport report;
  report.at = time::now_rfc3339();
  const SecretsSyncState first = load_state();
  if (!first.preset) return report;
  // Ends a run that has no connection yet, with one error under the name "*" for the whole run. It
  // bypasses sync_finish, so lastSyncAt does not move.
  auto whole = [&](std::string message) {
    report.errors.push_back(SyncError{"*", std::move(message)});
    return report;
  };
  if (!vault::backend_is_local()) return whole(kOffSentence);
  const auto url = secrets_json::lookup(kUrlCredential);
  if (!url) return whole("no sync target URL stored");
  auto pool = connection_for(*url);
  if (!pool) return whole(pool.error().message);
  const std::string& machine = first.machineId;

  auto locals = vault::sync_candidates();
  if (!locals) {
    report.errors.push_back(SyncError{"*", "read local vault: " + locals.error().message});
    return sync_finish(std::move(report));
  }
  auto rows = db::sidecar_list_job(*pool);
  if (!rows) {
    report.errors.push_back(SyncError{"*", "list remote sidecar: " + rows.error().message});
    return sync_finish(std::move(report));
  }
  // The maps point into locals and rows, which must stay unchanged until the loop is done.
  std::map<std::string, const vault::VaultEntry*> by_local;
  for (const auto& e : *locals) by_local.emplace(remote_name(e.project, e.service, e.name), &e);
  std::map<std::string, const db::SidecarRow*> by_row;
  for (const auto& r : *rows) by_row.emplace(r.name, &r);
  std::set<std::string> tombs;
  // Loaded anew instead of taken from first, so that a deletion recorded while the lists were
  // being fetched counts in this run and is not undone by a pull.
  for (const auto& t : load_state().tombstones) tombs.insert(t.name);
  std::set<std::string> names;
  for (const auto& [n, _] : by_local) names.insert(n);
  for (const auto& [n, _] : by_row) names.insert(n);
  names.insert(tombs.begin(), tombs.end());

  std::set<std::string> handled;
  for (const auto& name : names) {
    const auto l = by_local.find(name);
    const auto r = by_row.find(name);
    const vault::VaultEntry* local = l == by_local.end() ? nullptr : l->second;
    const db::SidecarRow* row = r == by_row.end() ? nullptr : r->second;
    auto outcome = decide(*pool, name, local, row, tombs.contains(name), machine);
    if (!outcome) {
      // One failing name does not stop the others.
      report.errors.push_back(SyncError{name, outcome.error().message});
      continue;
    }
    switch (*outcome) {
      case Outcome::Pushed:
        ++report.pushed;
        sync_note(local, name, "pushed");
        break;
      case Outcome::Pulled:
        ++report.pulled;
        sync_note(local, name, "pulled");
        break;
      case Outcome::DeletedLocal:
        ++report.deletedLocal;
        sync_note(local, name, "removed here, the shared copy was deleted");
        break;
      case Outcome::DeletedRemote:
        ++report.deletedRemote;
        handled.insert(name);
        break;
      case Outcome::Conflict:
        report.conflicts.push_back(name);
        break;
      case Outcome::Nothing:
        break;
    }
  }
  if (!handled.empty()) {
    StateLock held;
    // Only tombstones carried out in this run are dropped, from a fresh read, so those added for
    // other names meanwhile survive.
    SecretsSyncState state = read_state_file().value_or(SecretsSyncState{});
    std::erase_if(state.tombstones, [&](const Tombstone& t) { return handled.contains(t.name); });
    (void)save_state(state);
  }
  // Read again because pushes have changed the sync marks since the snapshot. If this read fails,
  // pending is just left empty.
  if (auto after = vault::sync_candidates())
    for (const auto& e : *after)
      if (e.sync == "pending") report.pending.push_back(remote_name(e.project, e.service, e.name));
  return sync_finish(std::move(report));
}

}  // namespace rez::secrets_sync

REZ_JSON_RECORD(rez::secrets_sync::SyncError);
REZ_JSON_RECORD(rez::secrets_sync::SyncReport);

// The sync target: its URL checked and kept as a machine credential, the
// state file's target fields, the database's health, the test of a
// connection, the forgetting of a target and the status.
#include <cctype>
#include <mutex>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "secrets/vault/local_file.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/jobs.hpp"
#include "storedb/db_client/kg.hpp"
#include "storedb/vault_sync/vault_sync.hpp"

namespace rez::secrets_sync {

// Manages which database the vault syncs with. put_target turns a preset and its fields into a
// URL, stores that as a machine credential and the rest in the state file, drops the cached pool
// and wakes the loop. target_status and test_connection share one health check, the first over the
// cached pool and the second over a pool of its own. forget_target undoes the setup, and status
// counts the local entries by sync state without contacting the database. State changes are read
// and saved under StateLock, which is released before the pool slot is touched.
const json::Record<SyncHealth>& SyncHealth::json_record() {
  static const auto r = json::record<SyncHealth>(
      "SyncHealth", json::field("extVersion", &SyncHealth::extVersion),
      json::field("canCreate", &SyncHealth::canCreate).defaulted(),
      json::field("canRead", &SyncHealth::canRead).defaulted(),
      json::field("sidecarReady", &SyncHealth::sidecarReady).defaulted(),
      json::field("anonLockedOut", &SyncHealth::anonLockedOut).defaulted(),
      json::field("error", &SyncHealth::error).skip_if_empty());
  return r;
}

const json::Record<SyncTargetStatus>& SyncTargetStatus::json_record() {
  static const auto r = json::record<SyncTargetStatus>(
      "SyncTargetStatus", json::field("configured", &SyncTargetStatus::configured).defaulted(),
      json::field("preset", &SyncTargetStatus::preset).skip_if_empty(),
      json::field("label", &SyncTargetStatus::label).defaulted(),
      json::field("enabled", &SyncTargetStatus::enabled).defaulted(),
      json::field("defaultShare", &SyncTargetStatus::defaultShare).defaulted(),
      json::field("machineId", &SyncTargetStatus::machineId).defaulted(),
      json::field("urlRedacted", &SyncTargetStatus::urlRedacted).skip_if_empty(),
      json::field("urlFingerprint", &SyncTargetStatus::urlFingerprint).skip_if_empty(),
      json::field("lastSyncAt", &SyncTargetStatus::lastSyncAt).skip_if_empty(),
      json::field("health", &SyncTargetStatus::health).skip_if_empty());
  return r;
}

const json::Record<PutTargetBody>& PutTargetBody::json_record() {
  static const auto r = json::record<PutTargetBody>(
      "PutTargetBody", json::field("preset", &PutTargetBody::preset), json::field("label", &PutTargetBody::label),
      json::field("url", &PutTargetBody::url), json::field("ref", &PutTargetBody::ref),
      json::field("password", &PutTargetBody::password), json::field("region", &PutTargetBody::region),
      json::field("enabled", &PutTargetBody::enabled), json::field("defaultShare", &PutTargetBody::defaultShare));
  return r;
}

const json::Record<TestBody>& TestBody::json_record() {
  static const auto r = json::record<TestBody>("TestBody", json::field("url", &TestBody::url));
  return r;
}

const json::Record<SyncCounts>& SyncCounts::json_record() {
  static const auto r = json::record<SyncCounts>(
      "SyncCounts", json::field("local", &SyncCounts::local).defaulted(),
      json::field("shared", &SyncCounts::shared).defaulted(),
      json::field("pending", &SyncCounts::pending).defaulted(),
      json::field("conflict", &SyncCounts::conflict).defaulted(), json::field("never", &SyncCounts::never).defaulted());
  return r;
}

const json::Record<SyncConflict>& SyncConflict::json_record() {
  static const auto r = json::record<SyncConflict>(
      "SyncConflict", json::field("id", &SyncConflict::id), json::field("name", &SyncConflict::name),
      json::field("service", &SyncConflict::service), json::field("scope", &SyncConflict::scope),
      json::field("localUpdatedAt", &SyncConflict::localUpdatedAt),
      json::field("remoteUpdatedAt", &SyncConflict::remoteUpdatedAt).skip_if_empty(),
      json::field("remoteBy", &SyncConflict::remoteBy).skip_if_empty());
  return r;
}

const json::Record<SyncStatus>& SyncStatus::json_record() {
  static const auto r = json::record<SyncStatus>(
      "SyncStatus", json::field("configured", &SyncStatus::configured).defaulted(),
      json::field("enabled", &SyncStatus::enabled).defaulted(),
      json::field("lastSyncAt", &SyncStatus::lastSyncAt).skip_if_empty(),
      json::field("lastReport", &SyncStatus::lastReport).skip_if_empty(),
      json::field("counts", &SyncStatus::counts).defaulted(),
      json::field("conflicts", &SyncStatus::conflicts).defaulted(),
      json::field("backend", &SyncStatus::backend).defaulted(),
      json::field("offReason", &SyncStatus::offReason).skip_if_empty());
  return r;
}

namespace {

// Guards the function slot below, which is set from outside through set_local_stack_status and
// read in resolve_url.
std::mutex& stack_status_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
LocalStackStatus& stack_status_fn() {
  static LocalStackStatus* f = new LocalStackStatus();
  return *f;
}

// Text of nothing but whitespace counts as missing.
bool present(const std::optional<std::string>& t) { return t && !text::trim(*t).empty(); }

constexpr const char* kDisableRefusedCustom =
    "sslmode=disable is refused on a non-loopback host — this would send the vault sync connection's password in "
    "the clear. Use sslmode=require (the default), or point this at a loopback address.";
constexpr const char* kDisableRefusedOwn =
    "sslmode=disable is refused on a non-loopback host — this would send the vault sync connection's password in "
    "the clear. Use sslmode=require, or point this at a loopback address.";

// The transport rule: a loopback host, or any sslmode but disable.
Status transport_rule(const db::UrlOptions& o, const char* refusal) {
  // On a loopback host the password does not leave the machine, so disable is allowed there.
  if (has_loopback_host(o.hosts) || o.sslmode != "disable") return {};
  return fail(refusal);
}

// Works out the URL for a preset without storing anything; put_target stores the result only when
// this succeeds. Each preset reads its own fields and ignores the others.
Result<std::string> resolve_url(Preset preset, const PutTargetBody& body) {
  switch (preset) {
    case Preset::ManagedLocal: {
      // The function is copied under the lock and called after it is released, so a slow status
      // call does not hold up set_local_stack_status.
      LocalStackStatus fn;
      {
        std::lock_guard lk(stack_status_lock());
        fn = stack_status_fn();
      }
      std::optional<json::Value> st;
      if (fn) {
        auto got = fn();
        if (!got) return std::unexpected(got.error());
        st = std::move(*got);
      }
      // Having no status function and being told of no stack end in the same message.
      if (!st)
        return fail(
            "the local Supabase stack is not running — start it (Settings → Services → Supabase), then connect sync "
            "to it");
      // The pointer refers into st, so the string is copied out by the return before st goes away.
      const json::Value* u = st->is_object() ? st->find("DB_URL") : nullptr;
      if (!u || !u->is_string()) return fail("the local Supabase stack has no DB_URL yet — try again in a moment");
      return u->as_string();
    }
    case Preset::Custom: {
      if (!present(body.url)) return fail("a connection url is required for the custom preset");
      auto o = db::url_options(*body.url);
      if (!o) return fail("that is not a usable Postgres URL: " + o.error().message);
      if (auto ok = transport_rule(*o, kDisableRefusedCustom); !ok) return std::unexpected(ok.error());
      return *body.url;
    }
    case Preset::Cloud: {
      if (!present(body.ref)) return fail("a project ref is required for the cloud preset");
      // The password is not trimmed, unlike the ref and region: spaces may be a real part of it.
      if (!body.password || body.password->empty()) return fail("a database password is required for the cloud preset");
      if (!present(body.region)) return fail("a region is required for the cloud preset");
      // The password is percent-encoded because characters such as @, : and / would otherwise be
      // taken for the URL's own separators; a@b becomes a%40b.
      return "postgres://postgres." + *body.ref + ":" + db::percent_encode(*body.password) + "@" +
             cloud_pooler_host(*body.region) + ":5432/postgres";
    }
    case Preset::RezDatabase: {
      auto own = secrets_json::lookup("DATABASE_URL");
      if (!own) return fail("this app's own database has no connection url configured yet");
      // The app's own URL is checked by the same rule as a custom one, then copied into the sync
      // credential. A later change of DATABASE_URL does not reach that copy by itself.
      auto o = db::url_options(*own);
      if (!o) return fail("this app's own database url is not usable: " + o.error().message);
      if (auto ok = transport_rule(*o, kDisableRefusedOwn); !ok) return std::unexpected(ok.error());
      return *own;
    }
  }
  // Each case above returns, so this is reached only by a value that none of them names.
  return fail("a preset is required to connect a sync target");
}

// The health of one database; every statement that fails is a no.
Result<SyncHealth> sync_health(const db::DbPool& pool) {
  // A failure here is returned as an error, since without this answer there is no health to show.
  // The sidecar check further down becomes a plain false instead.
  auto check = db::vault_check_job(pool);
  if (!check) return std::unexpected(check.error());
  SyncHealth h;
  h.extVersion = check->extension_version;
  h.canCreate = check->can_create;
  h.canRead = check->can_read;
  // Both roles must lack usage; one of them having it is enough for false.
  h.anonLockedOut = !check->anon_usage && !check->authenticated_usage;
  auto sidecar = db::on_pool<bool>(pool, [](db::CachedClient& c) -> Result<bool> {
    return static_cast<bool>(db::ensure_sidecar_table(c));
  });
  // False when the job could not run as well as when the table could not be ensured.
  h.sidecarReady = sidecar && *sidecar;
  return h;
}

}  // namespace

void set_local_stack_status(LocalStackStatus fn) {
  std::lock_guard lk(stack_status_lock());
  stack_status_fn() = std::move(fn);
}

std::string cloud_pooler_host(const std::string& region) { return "aws-0-" + region + ".pooler.supabase.com"; }

bool has_loopback_host(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (h == "127.0.0.1" || h == "::1") return true;
    // Only a text of nine characters can be localhost, so others skip the copy. Case is ignored,
    // and the cast to unsigned char is needed because tolower is undefined for negative values.
    if (h.size() == 9) {
      std::string lower = h;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "localhost") return true;
    }
  }
  return false;
}

// Adds the advice only for the app's own database, and only when no error is set yet, so the
// message of a failed check is not overwritten.
SyncHealth explain_missing_extension(std::optional<Preset> preset, SyncHealth health) {
  if (preset == Preset::RezDatabase && !health.extVersion && !health.error)
    health.error =
        "supabase_vault is not installed in the REZ database — rebuild the database image: Admin → Database → "
        "Upgrade image";
  return health;
}

Result<SyncTargetStatus> put_target(const PutTargetBody& body) {
  if (!vault::backend_is_local()) return fail(kOffSentence);
  const SecretsSyncState before = load_state();
  // The body's preset wins; without one the stored preset stays, so a small change need not repeat
  // it.
  const std::optional<Preset> preset = body.preset ? body.preset : before.preset;
  if (!preset) return fail("a preset is required to connect a sync target");
  // True when only settings change, so the password need not be sent again. A body with just
  // enabled false on a stored target keeps the URL and switches the sync off; a body that brings a
  // url resolves and stores it anew.
  const bool keep = preset == before.preset && !body.url && !body.ref && !body.password &&
                    secrets_json::lookup(kUrlCredential).has_value();
  if (!keep) {
    auto url = resolve_url(*preset, body);
    if (!url) return std::unexpected(url.error());
    if (auto stored = secrets_json::set(kUrlCredential, *url); !stored) return std::unexpected(stored.error());
  }
  {
    StateLock held;
    // Read again under the lock instead of reusing before, so that tombstones or a lastSyncAt
    // saved in the meantime are not lost.
    SecretsSyncState state = read_state_file().value_or(SecretsSyncState{});
    state.version = 1;
    state.preset = preset;
    if (body.label) state.label = *body.label;
    // A flag named in the body is obeyed. Left out, it turns on for a newly resolved target and
    // stays as it was for a kept one; defaultShare follows the same rule.
    if (body.enabled) state.enabled = *body.enabled;
    else if (!keep) state.enabled = true;
    if (body.defaultShare) state.defaultShare = *body.defaultShare;
    else if (!keep) state.defaultShare = true;
    // Made once and then kept, because sidecar rows and stamps name the machine that wrote them.
    if (text::trim(state.machineId).empty()) state.machineId = new_machine_id();
    if (auto saved = save_state(state); !saved) return std::unexpected(saved.error());
  }
  if (!keep) forget_connection();
  // Comes after the save, so the woken pass reads the new state. Without it the loop could wait up
  // to 300 ticks of 100 ms, which is 30 s.
  wake();
  return target_status();
}

// More than a read of the state file: with a stored URL it may open the shared pool and it runs
// the health check, so it can block on the network.
SyncTargetStatus target_status() {
  const SecretsSyncState state = load_state();
  SyncTargetStatus out;
  out.configured = state.preset.has_value();
  out.preset = state.preset;
  out.label = state.label;
  out.enabled = state.enabled;
  out.defaultShare = state.defaultShare;
  out.machineId = state.machineId;
  out.lastSyncAt = state.lastSyncAt;
  if (auto url = secrets_json::lookup(kUrlCredential)) {
    // The URL itself is not handed out, only its display form and a fingerprint; a different
    // fingerprint means a different URL.
    out.urlRedacted = db::display_url(*url);
    out.urlFingerprint = value_fingerprint(*url);
    // Without a pool the health stays absent. When the pool opens but the check fails, health is
    // present, with the message in its error.
    if (auto pool = connection_for(*url)) {
      auto h = sync_health(*pool);
      SyncHealth health;
      if (h) health = std::move(*h);
      else health.error = h.error().message;
      out.health = explain_missing_extension(state.preset, std::move(health));
    }
  }
  return out;
}

Result<SyncHealth> test_connection(const std::optional<std::string>& url) {
  std::string target;
  std::optional<Preset> preset;
  // A url in the body takes precedence; a missing or blank one means testing the stored target.
  if (present(url)) {
    target = *url;
  } else if (auto stored = secrets_json::lookup(kUrlCredential)) {
    target = *stored;
    // The preset is known only for the stored target, so the advice about a missing extension
    // cannot appear for a url typed in.
    preset = load_state().preset;
  } else {
    return fail("no url given and no sync target configured");
  }
  // Opened apart from the shared slot, so that trying out another URL does not push out the pool
  // the sync is using.
  auto pool = db::open_pool(target);
  if (!pool) return std::unexpected(pool.error());
  auto h = sync_health(*pool);
  if (!h) return std::unexpected(h.error());
  return explain_missing_extension(preset, std::move(*h));
}

Result<std::uint64_t> forget_target() {
  (void)secrets_json::set(kUrlCredential, "");
  {
    StateLock held;
    // The whole state goes back to its defaults, tombstones and machineId included, so deletions
    // still waiting to be carried out are dropped with the target.
    if (auto saved = save_state(SecretsSyncState{}); !saved) return std::unexpected(saved.error());
  }
  // Later than the state reset, so a run that starts from now on finds no preset and returns
  // before it asks for a connection.
  forget_connection();
  return vault::unshare_all();
}

// Answers from the state file, the vault and memory alone, so it works while the database is out
// of reach.
Result<SyncStatus> status() {
  const SecretsSyncState state = load_state();
  SyncStatus out;
  out.configured = state.preset.has_value();
  out.enabled = state.enabled;
  out.lastSyncAt = state.lastSyncAt;
  const bool local = vault::backend_is_local();
  out.backend = local ? "local" : "openbao";
  if (!local) out.offReason = kOffSentence;
  // With the other backend the counts stay at their defaults and the conflict list stays empty;
  // offReason tells why.
  if (local) {
    auto entries = vault::list_entries(std::nullopt);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      // An entry whose sync mark is none of these five is not counted.
      if (e.sync == "local") ++out.counts.local;
      else if (e.sync == "shared") ++out.counts.shared;
      else if (e.sync == "pending") ++out.counts.pending;
      else if (e.sync == "conflict") ++out.counts.conflict;
      else if (e.sync == "never") ++out.counts.never;
      if (e.sync != "conflict") continue;
      SyncConflict c;
      c.id = e.id;
      c.name = e.name;
      c.service = e.service;
      const json::Value meta = vault::entry_meta(e);
      // The pointer refers into meta, which therefore has to outlive the copy. An entry without a
      // scope keeps the default value.
      if (const json::Value* s = meta.find("scope")) c.scope = *s;
      c.localUpdatedAt = e.updated_at;
      // The remote side is described from the stamp kept with the entry, which record_conflict was
      // given from the sidecar row. Without a stamp both fields are left out.
      if (auto stamp = vault::stamp_of(e)) {
        c.remoteUpdatedAt = stamp->updatedAt;
        c.remoteBy = stamp->by;
      }
      out.conflicts.push_back(std::move(c));
    }
  }
  // Kept in memory only, so after a restart it is absent until a run finishes, while lastSyncAt
  // still comes from the state file.
  out.lastReport = last_report();
  return out;
}

}  // namespace rez::secrets_sync

REZ_JSON_RECORD(rez::secrets_sync::SyncHealth);
REZ_JSON_RECORD(rez::secrets_sync::SyncTargetStatus);
REZ_JSON_RECORD(rez::secrets_sync::PutTargetBody);
REZ_JSON_RECORD(rez::secrets_sync::TestBody);
REZ_JSON_RECORD(rez::secrets_sync::SyncCounts);
REZ_JSON_RECORD(rez::secrets_sync::SyncConflict);
REZ_JSON_RECORD(rez::secrets_sync::SyncStatus);

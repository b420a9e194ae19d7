// The secrets sync against a real Postgres 15 cluster of the test's own,
// with the sealed stand-in of Supabase Vault (sealed_vault_sql.hpp). Two
// configuration folders are two machines sharing the one database.
#include "storedb/vault_sync/vault_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/vault_sync/sealed_vault_sql.hpp"

namespace rez::secrets_sync {
namespace {

namespace fs = std::filesystem;
using rez::testing::PgCluster;


// One process plays both machines in turn: the configuration folder chosen by on() decides whose
// vault, state file and credentials the next calls use. The folder and the cluster are new for
// each test, but environment variables and the last report belong to the process and carry over
// between tests.
class VaultSync : public ::testing::Test {
 protected:
  void SetUp() override {
    rez::env::set_process("REZ_KEYCHAIN", "memory");
    // Several URLs below name hosts or ports that cannot answer; a short wait keeps each attempt
    // from holding up the test.
    rez::env::set_process("REZ_DB_CONNECT_WAIT_MS", "300");
    // Environment variables outlive a test, so both are cleared lest an inherited URL be taken for
    // one that the test stored.
    rez::env::unset_process(kUrlCredential);
    rez::env::unset_process("DATABASE_URL");
  }
  // Which machine the calls that follow are on.
  void on(const char* machine) {
    // The folder has to change before the backend is reopened; otherwise the vault calls would go
    // on working on the previous machine's file.
    rez::env::set_process("XDG_CONFIG_HOME", (dir.path() / machine).c_str());
    (void)vault::reopen_backend();
  }
  // Sets only the preset and the URL, so sync and default sharing take their defaults, which are
  // on. A failed ASSERT leaves only this helper, not the test that called it.
  void connect(const char* machine) {
    on(machine);
    PutTargetBody body;
    body.preset = Preset::Custom;
    body.url = pg.url();
    auto st = put_target(body);
    ASSERT_TRUE(st) << st.error().message;
  }
  // Looks in the global scope only. A missing entry or a failed read comes back as text in angle
  // brackets, so a comparison fails with a readable message and no empty result is dereferenced.
  std::string reveal(const std::string& name, const std::string& service) {
    auto e = vault::find_entry(std::nullopt, service, name);
    if (!e) return "<none>";
    auto v = vault::reveal_value(*e);
    return v ? *v : "<" + v.error().message + ">";
  }
  std::string sync_of(const std::string& name, const std::string& service) {
    auto e = vault::find_entry(std::nullopt, service, name);
    return e ? e->sync : "<none>";
  }
  // Everything the database holds, as text: no value may be in it.
  std::string whole_database() {
    // string_agg over no rows yields null; coalesce turns that into an empty string, so the
    // searches also work once all secrets are deleted.
    return pg.sql("select coalesce(string_agg(name || ' ' || encode(secret, 'escape') || ' ' || description, ';'), '') "
                  "from vault.secrets;") +
           pg.sql("select coalesce(string_agg(name || ' ' || by || ' ' || fingerprint, ';'), '') from "
                  "public.rez_secrets_sync;");
  }
  testing::TempDir dir;
  PgCluster pg;
};

// The steps build on each other: share, pull, change on one side, change on both sides, resolve,
// delete. Each run's outcome depends on the value both machines last agreed on, so moving or
// removing a step changes what the later ones must expect.
TEST_F(VaultSync, TwoMachinesShareOneValueThroughTheDatabase) {
  pg.sql(rez::testing::kSealedVaultSql);
  connect("a");
  const auto a_id = load_state().machineId;
  EXPECT_EQ(a_id.size(), 36u);
  auto stored = vault::store_entry("stripe", "SHARED_KEY", "sk-shared-1", std::nullopt, {"pay"});
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->sync, "shared");  // the target shares new entries
  auto mine = vault::store_entry("x", "PRIVATE", "not-for-b", std::nullopt, {});
  ASSERT_TRUE(mine);
  // The entry starts out shared because of the target's default, so it has to be made local before
  // the first run, or that run would push it.
  ASSERT_TRUE(vault::share_entry(mine->id, false));
  auto first = run();
  EXPECT_EQ(first.pushed, 1u);
  EXPECT_TRUE(first.errors.empty()) << first.errors[0].message;
  // The comparisons are done in SQL, so the answer is the name and three flags: not deleted,
  // written by this machine, and carrying the fingerprint of the value.
  EXPECT_EQ(pg.sql("select name, deleted_at is null, by = '" + a_id + "', fingerprint = '" +
                   value_fingerprint("sk-shared-1") + "' from public.rez_secrets_sync;"),
            "rez/global/stripe/SHARED_KEY|t|t|t");
  // The row carries the entry's own time; the description its tags.
  EXPECT_EQ(pg.sql("select updated_at from public.rez_secrets_sync;"), stored->updated_at);
  EXPECT_EQ(pg.sql("select description from vault.secrets;"),
            R"({"v":1,"tags":["pay"],"updatedAt":")" + stored->updated_at + R"(","by":")" + a_id +
                R"(","envelope":"none"})");
  EXPECT_EQ(whole_database().find("sk-shared-1"), std::string::npos);
  EXPECT_EQ(whole_database().find("not-for-b"), std::string::npos);
  // The saved time is the report's own, not a second reading of the clock.
  EXPECT_EQ(load_state().lastSyncAt, first.at);
  EXPECT_EQ(run().pushed, 0u);  // nothing changed: nothing written

  connect("b");
  // The identity belongs to the configuration folder, so the second machine gets one of its own
  // although the process is the same.
  EXPECT_NE(load_state().machineId, a_id);
  auto pulled = run();
  EXPECT_EQ(pulled.pulled, 1u);
  EXPECT_EQ(reveal("SHARED_KEY", "stripe"), "sk-shared-1");
  EXPECT_EQ(sync_of("SHARED_KEY", "stripe"), "shared");
  EXPECT_EQ(sync_of("PRIVATE", "x"), "<none>");

  // B changes it: pushed; A, unchanged since, pulls it.
  ASSERT_TRUE(vault::store_entry("stripe", "SHARED_KEY", "sk-shared-2", std::nullopt, {}));
  EXPECT_EQ(run().pushed, 1u);
  on("a");
  EXPECT_EQ(run().pulled, 1u);
  EXPECT_EQ(reveal("SHARED_KEY", "stripe"), "sk-shared-2");

  // Both change it: a conflict on the second to run, its value kept, and
  // later runs leave it alone until it is resolved.
  ASSERT_TRUE(vault::store_entry("stripe", "SHARED_KEY", "from-a", std::nullopt, {}));
  on("b");
  ASSERT_TRUE(vault::store_entry("stripe", "SHARED_KEY", "from-b", std::nullopt, {}));
  // Both machines last agreed on sk-shared-2. The database still holds that, so B sees only its
  // own change and pushes from-b. When A runs next, its from-a and the database's from-b both
  // differ from sk-shared-2, which makes the conflict.
  EXPECT_EQ(run().pushed, 1u);
  on("a");
  auto clash = run();
  EXPECT_EQ(clash.conflicts, std::vector<std::string>{"rez/global/stripe/SHARED_KEY"});
  EXPECT_EQ(reveal("SHARED_KEY", "stripe"), "from-a");
  // A conflict is reported by the run that finds it. Later reports stay silent, while status()
  // goes on counting it.
  EXPECT_TRUE(run().conflicts.empty());
  auto st = status();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->counts.conflict, 1u);
  // The one local entry is PRIVATE.
  EXPECT_EQ(st->counts.local, 1u);
  ASSERT_EQ(st->conflicts.size(), 1u);
  EXPECT_EQ(st->conflicts[0].remoteBy, std::optional<std::string>(pg.sql("select by from public.rez_secrets_sync;")));
  // The conflict tells who wrote the other value and when, but the value itself must not reach the
  // status.
  EXPECT_EQ(json::to_json(*st).find("from-b"), std::string::npos);
  // Kept here: pending, then pushed; B takes it.
  auto id = vault::find_entry(std::nullopt, "stripe", "SHARED_KEY")->id;
  // The argument false keeps this machine's value: the next run pushes from-a over from-b.
  ASSERT_TRUE(vault::resolve_conflict(id, false));
  EXPECT_EQ(run().pushed, 1u);
  on("b");
  EXPECT_EQ(run().pulled, 1u);
  EXPECT_EQ(reveal("SHARED_KEY", "stripe"), "from-a");

  // Deleted on A (twice over: one tombstone): carried across, then removed
  // on B, whose copy had not changed.
  on("a");
  auto e = vault::find_entry(std::nullopt, "stripe", "SHARED_KEY");
  ASSERT_TRUE(e);
  // remove_entry yields something only on failure, so a false result means the entry is gone. It
  // leaves the tombstone itself, and the explicit call that follows for the same name must not add
  // a second.
  ASSERT_FALSE(vault::remove_entry(*e));
  record_tombstone("rez/global/stripe/SHARED_KEY");
  EXPECT_EQ(load_state().tombstones.size(), 1u);
  auto gone = run();
  EXPECT_EQ(gone.deletedRemote, 1u);
  EXPECT_TRUE(load_state().tombstones.empty());
  // The row outlives the secret as a marker of the deletion, with an empty fingerprint and both
  // times equal. Without it B could not tell a deleted entry from one that was never shared.
  EXPECT_EQ(pg.sql("select fingerprint = '', updated_at = deleted_at from public.rez_secrets_sync;"), "t|t");
  EXPECT_EQ(pg.sql("select count(*) from vault.secrets;"), "0");
  on("b");
  EXPECT_EQ(run().deletedLocal, 1u);
  EXPECT_EQ(sync_of("SHARED_KEY", "stripe"), "<none>");
  // The prefix covers both from-a and from-b.
  EXPECT_EQ(whole_database().find("from-"), std::string::npos);
}

// Trouble with one name must stay with that name: the run reports it, goes on with the others and
// leaves the unsent entry pending for a later run.
TEST_F(VaultSync, OneNameFailsAndTheRunGoesOn) {
  pg.sql(rez::testing::kSealedVaultSql);
  connect("a");
  ASSERT_TRUE(vault::store_entry("gh", "TOKEN", "t-1", std::nullopt, {}));
  // One entry is global and the other has the scope p9, so both kinds of remote name are pushed.
  ASSERT_TRUE(vault::store_entry("gh", "OTHER", "o-1", std::string("p9"), {}));
  EXPECT_EQ(run().pushed, 2u);
  // Rows another machine wrote: one of the wrong shape, one whose secret
  // is gone, one for a key this machine keeps to itself.
  pg.sql("insert into public.rez_secrets_sync values ('rez/global/only-service', 't', null, 'm', 'f'), "
         "('rez/global/gh/LOST', 't', null, 'm', 'f'), ('rez/global/mine/KEEP', 't', null, 'm', 'f');");
  // The database already has a row with this entry's remote name. Since the entry is made local
  // before the run, the run must report the clash and leave the local value alone.
  auto keep = vault::store_entry("mine", "KEEP", "local-only", std::nullopt, {});
  ASSERT_TRUE(keep);
  ASSERT_TRUE(vault::share_entry(keep->id, false));
  // The database refuses new secrets now: a changed value stays pending.
  pg.sql("revoke all on schema vault from public; alter function vault.create_secret rename to create_secret_off;");
  // create_secret no longer exists under its name, so this push must fail. TOKEN and OTHER are
  // unchanged and need no write.
  ASSERT_TRUE(vault::store_entry("gh", "NEW", "n-1", std::nullopt, {}));
  auto r = run();
  // Looking up a name that is not in the map gives an empty text, so a missing error fails its
  // comparison instead of crashing. Such a lookup also adds the name, which is why the size is
  // checked together with the four messages.
  std::map<std::string, std::string> errors;
  for (const auto& e : r.errors) errors[e.name] = e.message;
  EXPECT_EQ(errors["rez/global/only-service"],
            "remote name 'rez/global/only-service' does not match the rez/<scope>/<service>/<name> shape");
  EXPECT_EQ(errors["rez/global/gh/LOST"], "sidecar names 'rez/global/gh/LOST' but the secret itself is gone");
  EXPECT_TRUE(errors["rez/global/gh/NEW"].starts_with("create secret: ")) << errors["rez/global/gh/NEW"];
  EXPECT_EQ(errors["rez/global/gh/NEW"].find("n-1"), std::string::npos);
  EXPECT_TRUE(errors["rez/global/mine/KEEP"].find("kept on this machine only") != std::string::npos);
  // Only an entry that this machine failed to send is pending; the three rows that could not be
  // taken in are errors alone.
  EXPECT_EQ(r.pending, std::vector<std::string>{"rez/global/gh/NEW"});
  EXPECT_EQ(reveal("KEEP", "mine"), "local-only");
  EXPECT_EQ(errors.size(), 4u);
  pg.sql("alter function vault.create_secret_off rename to create_secret;");
  // The pending entry is sent by the next run without being stored again, even though the three
  // bad rows are still in the database.
  EXPECT_EQ(run().pushed, 1u);
  EXPECT_EQ(sync_of("NEW", "gh"), "shared");
}

TEST_F(VaultSync, RunsThatNeverReachTheDatabase) {
  on("a");
  // The last report belongs to the process, so an earlier test may have left one. The test
  // compares with this copy instead of expecting none.
  const auto before = last_report();
  auto none = run();
  EXPECT_EQ(none.pushed + none.pulled + none.deletedLocal + none.deletedRemote, 0u);
  EXPECT_TRUE(none.errors.empty());
  EXPECT_FALSE(none.at.empty());
  SecretsSyncState s;
  // Writing the state directly gives a preset with no URL stored beside it, a case the target
  // calls would not set up.
  s.preset = Preset::Custom;
  {
    // save_state is called with the lock held, and the inner scope releases it before run()
    // starts.
    StateLock held;
    ASSERT_TRUE(save_state(s));
  }
  auto no_url = run();
  ASSERT_EQ(no_url.errors.size(), 1u);
  EXPECT_EQ(no_url.errors[0].name, "*");
  EXPECT_EQ(no_url.errors[0].message, "no sync target URL stored");
  EXPECT_FALSE(load_state().lastSyncAt);
  // run() does not ask is_enabled() first: it got as far as looking for the URL although this is
  // false.
  EXPECT_FALSE(is_enabled());
  // Neither run reached the database: the last report is what it was.
  EXPECT_EQ(last_report().has_value(), before.has_value());
  if (before) EXPECT_EQ(last_report()->at, before->at);
}

// The parts share one machine and follow each other on its stored target, so what a body leaves
// unset depends on the parts before it.
TEST_F(VaultSync, TargetsTheirUrlsAndHealth) {
  on("a");
  PutTargetBody none;
  EXPECT_EQ(put_target(none).error().message, "a preset is required to connect a sync target");
  struct Case {
    const char* url;
    bool accepted;
  };
  const std::string port = std::to_string(pg.port());
  const Case cases[] = {
      {"postgres://u:pw@db.example.com/rez?sslmode=disable", false},
      {"postgres://u:pw@localhost:1/rez?sslmode=disable", true},
      {"postgres://u:pw@LOCALHOST:1/rez?sslmode=disable", true},
      {"postgres://u:pw@[::1]:1/rez?sslmode=disable", true},
      {"postgres://u:pw@127.0.0.1:1/rez?sslmode=disable", true},
      {"postgres://u:pw@127.0.0.2:1/rez?sslmode=disable", false},
      {"postgres://u:pw@db.example.com,localhost:1/rez?sslmode=disable", true},
      {"postgres://u:pw@db.invalid/rez?sslmode=require", true},
      {"postgres://u:pw@db.invalid/rez", true},
  };
  for (const auto& c : cases) {
    PutTargetBody b;
    b.preset = Preset::Custom;
    b.url = c.url;
    auto st = put_target(b);
    // Accepted means stored, not reachable: nothing needs to answer on port 1 or at db.invalid for
    // put_target to succeed.
    ASSERT_EQ(st.has_value(), c.accepted) << c.url;
    if (!c.accepted) {
      EXPECT_EQ(st.error().message,
                "sslmode=disable is refused on a non-loopback host — this would send the vault sync connection's "
                "password in the clear. Use sslmode=require (the default), or point this at a loopback address.");
      EXPECT_NE(secrets_json::lookup(kUrlCredential), std::optional<std::string>(c.url));
      continue;
    }
    EXPECT_EQ(secrets_json::lookup(kUrlCredential), std::optional<std::string>(c.url));
    EXPECT_EQ(json::to_json(*st).find("pw"), std::string::npos) << json::to_json(*st);
    EXPECT_TRUE(st->urlRedacted);
    // The body leaves both switches unset, and a newly connected target has them on.
    EXPECT_TRUE(st->enabled && st->defaultShare);
  }
  PutTargetBody bad;
  bad.preset = Preset::Custom;
  bad.url = "postgres://u@h/x?nosuchoption=1";
  auto refused = put_target(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("that is not a usable Postgres URL: ")) << refused.error().message;

  // The cloud preset: the password encoded, a blank ref refused first.
  PutTargetBody cloud;
  // The fields are filled in one at a time, which fixes the order of the checks: ref, password,
  // region. A ref of blanks counts as missing.
  cloud.preset = Preset::Cloud;
  cloud.ref = "  ";
  EXPECT_EQ(put_target(cloud).error().message, "a project ref is required for the cloud preset");
  cloud.ref = "abc";
  EXPECT_EQ(put_target(cloud).error().message, "a database password is required for the cloud preset");
  cloud.password = "p@ss:word";
  EXPECT_EQ(put_target(cloud).error().message, "a region is required for the cloud preset");
  cloud.region = "eu-west-1";
  cloud.enabled = false;
  ASSERT_TRUE(put_target(cloud));
  // An @ or : left as it is in the password would be read as a separator of the URL, so p@ss:word
  // is stored as p%40ss%3Aword. The ref becomes part of the user name, postgres.abc.
  EXPECT_EQ(*secrets_json::lookup(kUrlCredential),
            "postgres://postgres.abc:p%40ss%3Aword@" + cloud_pooler_host("eu-west-1") + ":5432/postgres");

  // The real database: a label alone keeps the URL and the switches, and
  // the status carries a live health of a Postgres without the vault.
  PutTargetBody here;
  here.preset = Preset::Custom;
  here.url = pg.url();
  here.defaultShare = false;
  ASSERT_TRUE(put_target(here));
  PutTargetBody label;
  label.label = "team db";
  auto st = put_target(label);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->label, "team db");
  // The cloud target had sync switched off. Connecting the next one with a preset and no value for
  // enabled turned it on again, and the body with only a label then changed neither switch.
  EXPECT_TRUE(st->enabled);
  EXPECT_FALSE(st->defaultShare);
  EXPECT_EQ(*secrets_json::lookup(kUrlCredential), pg.url());
  ASSERT_TRUE(st->health);
  EXPECT_FALSE(st->health->extVersion);
  EXPECT_FALSE(st->health->canCreate || st->health->canRead);
  EXPECT_TRUE(st->health->anonLockedOut);
  EXPECT_TRUE(st->health->sidecarReady);
  EXPECT_FALSE(st->health->error);
  EXPECT_EQ(json::to_json(*st->health),
            R"({"extVersion":null,"canCreate":false,"canRead":false,"sidecarReady":true,"anonLockedOut":true})");
  EXPECT_EQ(st->urlFingerprint, value_fingerprint(pg.url()));
  auto tested = test_connection(std::nullopt);
  ASSERT_TRUE(tested);
  EXPECT_FALSE(tested->error);

  // The app's own database without the extension: named by the health.
  rez::env::set_process("DATABASE_URL", pg.url().c_str());
  PutTargetBody own;
  // This preset needs no URL in the body; it uses DATABASE_URL, which points to the same cluster.
  own.preset = Preset::RezDatabase;
  auto mine = put_target(own);
  ASSERT_TRUE(mine) << mine.error().message;
  ASSERT_TRUE(mine->health && mine->health->error);
  EXPECT_TRUE(mine->health->error->starts_with("supabase_vault is not installed in the REZ database"));
  // The same database gives two answers: without a URL the stored target's preset applies and the
  // missing extension is an error, while a URL given explicitly is tested without that preset.
  EXPECT_TRUE(test_connection(std::nullopt)->error);
  EXPECT_FALSE(test_connection(pg.url())->error);
  auto untested = test_connection(std::string("postgres://u@h/x?nosuchoption=1"));
  ASSERT_FALSE(untested);
  EXPECT_NE(untested.error().message.find("nosuchoption"), std::string::npos) << untested.error().message;
  rez::env::unset_process("DATABASE_URL");

  // Forgotten: no URL, no identity, entries local again.
  ASSERT_TRUE(vault::store_entry("s", "N", "v", std::nullopt, {}));
  // Sharing first gives forget_target() exactly one entry to make local again, which is the count
  // it returns.
  ASSERT_TRUE(vault::share_all());
  auto n = forget_target();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(secrets_json::lookup(kUrlCredential));
  EXPECT_TRUE(load_state().machineId.empty());
  EXPECT_FALSE(target_status().configured);
  EXPECT_EQ(json::to_json(target_status()),
            R"({"configured":false,"label":"","enabled":false,"defaultShare":false,"machineId":""})");
  EXPECT_EQ(sync_of("N", "s"), "local");
  // The URL never reached the state file.
  EXPECT_EQ(testing::read_file(state_path()).find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace rez::secrets_sync

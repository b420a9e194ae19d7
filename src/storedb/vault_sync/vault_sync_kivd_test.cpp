// The secrets sync on the real program: two services with their own homes
// (two machines) and one private Postgres cluster with the sealed stand-in
// of Supabase Vault. The connection URL carries a password that must show
// up nowhere but in each machine's secrets.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/vault_sync/sealed_vault_sql.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// Answers, logs and files are searched for this text as a plain substring, so it must be
// distinctive enough never to turn up there by chance.
constexpr const char* kPassword = "pw-7Qx9-never-shown";

// Returns the keys in the order the object yields them, so the comparisons below check the field
// order as well as which optional fields are left out. Anything but an object gives an empty list.
std::vector<std::string> sync_keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// The files of the home that hold the text, but secrets.json.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  // Opening or advancing the walk reports a failure through ec, which ends the loop; what was
  // found up to then is returned.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().filename() != "secrets.json" &&
        rez::testing::read_file(it->path()).find(needle) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

// An answer without an entries array counts as not listing the name, so this can serve as the
// condition of a poll.
bool lists(const json::Value& answer, const std::string& name) {
  if (const json::Value* es = answer.find("entries"); es && es->is_array())
    for (const auto& e : es->as_array())
      if (kf::str(e, "name") == name) return true;
  return false;
}

}  // namespace

TEST(VaultSyncOnKivd, TwoMachinesShareAnEntryAndTheUrlStaysSecret) {
  rez::testing::PgCluster pg;
  pg.sql(rez::testing::kSealedVaultSql);
  // Trust authentication takes any password: the URL carries one all the same.
  const std::string url =
      "postgres://rez:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(pg.port()) + "/rez?sslmode=disable";
  // Both machines send this same body. With defaultShare on, an entry created later is shared
  // without a separate call, which the "sync" field of SHARED_KEY relies on.
  const std::string put = R"({"preset":"custom","url":")" + url + R"(","enabled":true,"defaultShare":true})";
  kf::Served a({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}, {"REZ_GATEWAY", "off"}});
  kf::Served b({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}, {"REZ_GATEWAY", "off"}});
  ASSERT_TRUE(a.healthy) << a.k.err();
  ASSERT_TRUE(b.healthy) << b.k.err();

  // A run without a target is not an error: it answers 200 with a report whose error list is
  // empty.
  auto none = a.call("POST", "/api/vault/sync/run");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(json::write(*none.json().find("errors")), "[]");
  auto refused = a.call("PUT", "/api/vault/sync/target",
                        R"({"preset":"custom","url":"postgres://u:pw@db.example.com/rez?sslmode=disable"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"),
            "sslmode=disable is refused on a non-loopback host — this would send the vault sync connection's "
            "password in the clear. Use sslmode=require (the default), or point this at a loopback address.");
  // A preset of the right JSON type but with an unknown word ("Custom" with a capital) gives 422,
  // while one of the wrong type gives 400.
  EXPECT_EQ(a.call("PUT", "/api/vault/sync/target", R"({"preset":"Custom"})").status, 422u);
  EXPECT_EQ(a.call("PUT", "/api/vault/sync/target", R"({"preset":1})").status, 400u);

  auto target = a.call("PUT", "/api/vault/sync/target", put);
  ASSERT_EQ(target.status, 200u) << target.body;
  const json::Value t = target.json();
  // lastSyncAt is not among the expected keys: an optional without a value is left out, and no
  // sync has completed on this machine yet.
  EXPECT_EQ(sync_keys_of(t), (std::vector<std::string>{"configured", "preset", "label", "enabled", "defaultShare",
                                                        "machineId", "urlRedacted", "urlFingerprint", "health"}));
  // The identity is a random UUID in text form: 36 characters, with the version digit 4 at index
  // 14.
  EXPECT_EQ(kf::str(t, "machineId").size(), 36u);
  EXPECT_EQ(kf::str(t, "machineId")[14], '4');
  EXPECT_EQ(target.body.find(kPassword), std::string::npos);
  EXPECT_EQ(json::write(*t.find("health")),
            R"({"extVersion":null,"canCreate":true,"canRead":true,"sidecarReady":true,"anonLockedOut":true})");

  auto made = a.call("POST", "/api/vault", R"({"name":"SHARED_KEY","service":"stripe","value":"sk-shared-1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(kf::str(made.json(), "sync"), "shared");
  auto ran = a.call("POST", "/api/vault/sync/run");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(sync_keys_of(ran.json()), (std::vector<std::string>{"pulled", "pushed", "deletedLocal", "deletedRemote",
                                                                 "conflicts", "pending", "errors", "at"}));
  // The entry was created without a scope, so its remote name has "global" as the scope part,
  // followed by the service and the name.
  EXPECT_EQ(pg.sql("select name from public.rez_secrets_sync;"), "rez/global/stripe/SHARED_KEY");
  // The secret column is binary, so it is turned into text before the search; a count of 0 shows
  // that the value is not stored readably.
  EXPECT_EQ(pg.sql("select count(*) from vault.secrets where encode(secret, 'escape') like '%sk-shared-1%';"), "0");

  // B is only connected: the target's change wakes its loop, which pulls.
  ASSERT_EQ(b.call("PUT", "/api/vault/sync/target", put).status, 200u);
  const json::Value listed = b.poll("/api/vault", [](const json::Value& v) { return lists(v, "SHARED_KEY"); });
  ASSERT_TRUE(lists(listed, "SHARED_KEY")) << json::write(listed);
  std::string id;
  // The reveal route takes an id rather than a name, so the id is looked up in B's own listing.
  for (const auto& e : listed.find("entries")->as_array())
    if (kf::str(e, "name") == "SHARED_KEY") id = kf::str(e, "id");
  auto shown = b.call("POST", "/api/vault/" + id + "/reveal");
  EXPECT_EQ(kf::str(shown.json(), "value"), "sk-shared-1");

  auto status = b.call("GET", "/api/vault/sync/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(sync_keys_of(status.json()), (std::vector<std::string>{"configured", "enabled", "lastSyncAt",
                                                                    "lastReport", "counts", "conflicts", "backend"}));
  EXPECT_EQ(json::write(*status.json().find("counts")),
            R"({"local":0,"shared":1,"pending":0,"conflict":0,"never":0})");
  EXPECT_EQ(kf::str(status.json(), "backend"), "local");

  // An empty object tests the stored target; a url in the body, as in the next call, is tested
  // instead of it.
  auto tested = b.call("POST", "/api/vault/sync/test", "{}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_TRUE(tested.json().find("ok")->as_bool());
  auto bad = b.call("POST", "/api/vault/sync/test", R"({"url":"postgres://u@h/x?nosuchoption=1"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(kf::str(bad.json(), "error").starts_with("that is not a usable Postgres URL: ")) << bad.body;

  // Every sync route is served and in the schema.
  auto schema = a.call("GET", "/api/schema");
  ASSERT_EQ(schema.status, 200u);
  for (const char* path : {"/api/vault/sync/target", "/api/vault/sync/test", "/api/vault/sync/run",
                           "/api/vault/sync/status"})
    EXPECT_NE(schema.body.find(path), std::string::npos) << path;

  auto forgot = b.call("DELETE", "/api/vault/sync/target");
  EXPECT_EQ(forgot.status, 200u);
  EXPECT_EQ(forgot.body, R"({"ok":true})");
  // Forgetting the target also drops the machine's identity, so machineId comes back empty rather
  // than as the earlier UUID.
  auto after = b.call("GET", "/api/vault/sync/target");
  EXPECT_FALSE(after.json().find("configured")->as_bool());
  EXPECT_EQ(kf::str(after.json(), "machineId"), "");

  // The logs come from a route, so they have to be read while both services still run; the files
  // are searched only after the stop.
  for (const auto* s : {&a, &b}) {
    auto logged = s->call("GET", "/api/logs");
    EXPECT_EQ(logged.body.find(kPassword), std::string::npos);
    EXPECT_EQ(logged.body.find("sk-shared-1"), std::string::npos);
  }
  a.stop();
  b.stop();
  EXPECT_EQ(files_holding(a.home.dir.path(), kPassword), std::vector<std::string>{});
  EXPECT_EQ(files_holding(b.home.dir.path(), kPassword), std::vector<std::string>{});
  // A is where the value was first stored, so its files are the ones that could hold it in
  // readable form.
  EXPECT_EQ(files_holding(a.home.dir.path(), "sk-shared-1"), std::vector<std::string>{});
}

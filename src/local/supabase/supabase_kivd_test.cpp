// The Supabase routes on the real program: the fake `supabase` program
// named by REZ_SUPABASE_BIN, the fake docker first on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "secrets/openbao/fake_openbao.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

namespace {

// The fake supabase program copied into the folder, and kivd's settings
// that name it and its log and state files there.
std::map<std::string, std::string> with_fake_cli(const rez::testing::TempDir& t) {
  fs::create_directories(t / "bin");
  fs::copy_file(rez::testing::source_dir() / "src/local/supabase/testdata/fake_supabase.sh", t / "bin/supabase");
  fs::permissions(t / "bin/supabase", fs::perms::owner_all);
  return {{"MACHINE_TOKEN", kf::kToken},
          {"REZ_KEYCHAIN", "memory"},
          {"REZ_SUPABASE_BIN", (t / "bin/supabase").string()},
          {"REZ_SUPABASE_HOME", (t / "stack").string()},
          {"FAKE_SUPABASE_LOG", (t / "cli.log").string()},
          {"FAKE_SUPABASE_STATE", (t / "cli.state").string()}};
}

}  // namespace

TEST(SupabaseOnKivd, DetailsFollowTheStackAndNeverCarryItsSecrets) {
  rez::testing::FakeDocker docker;
  rez::testing::TempDir t;
  kf::Served s(with_fake_cli(t));
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto none = s.call("GET", "/api/supabase/details");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.body, R"({"details":null})");
  auto absent = s.call("GET", "/api/services/supabase/status");
  ASSERT_EQ(absent.status, 200u) << absent.body;
  EXPECT_EQ(*absent.json().find("installed"), rez::json::Value(false));
  EXPECT_EQ(kf::str(s.call("POST", "/api/services/supabase/start").json(), "error"),
            "Supabase is not installed yet. Install it first.");

  auto installed = s.call("POST", "/api/services/supabase/install");
  ASSERT_EQ(installed.status, 200u) << installed.body;
  EXPECT_EQ(*installed.json().find("installed"), rez::json::Value(true));
  EXPECT_EQ(s.call("GET", "/api/supabase/details").body, R"({"details":null})");  // stopped

  auto up = s.call("POST", "/api/services/supabase/start");
  ASSERT_EQ(up.status, 200u) << up.body;
  EXPECT_EQ(*up.json().find("running"), rez::json::Value(true));
  EXPECT_EQ(kf::str(up.json(), "browseUri"), "http://127.0.0.1:54323");

  auto details = s.call("GET", "/api/supabase/details");
  ASSERT_EQ(details.status, 200u) << details.body;
  const rez::json::Value answer = details.json();
  const rez::json::Value* d = answer.find("details");
  ASSERT_TRUE(d && d->is_object()) << details.body;
  EXPECT_EQ(kf::str(*d, "JWT_SECRET"), "[redacted]");
  EXPECT_EQ(kf::str(*d, "DB_URL"), "postgresql://postgres@127.0.0.1:54322/postgres");
  for (const char* secret : {"jwt-s3cret", "pg-pass", "eyJ.service", "sb_secret_y"}) {
    EXPECT_EQ(details.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(s.k.err().find(secret), std::string::npos) << secret;
  }

  rez::testing::write_file(t / "cli.state", "broken");
  auto broken = s.call("GET", "/api/supabase/details");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(kf::str(broken.json(), "error"), "Cannot connect to the Docker daemon at unix:///var/run/docker.sock");
  auto stopped = s.call("POST", "/api/services/supabase/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(*stopped.json().find("running"), rez::json::Value(false));
}

namespace {

std::string supabase_row_state(const rez::json::Value& listed, const std::string& id) {
  const rez::json::Value* rows = listed.find("rows");
  if (!rows || !rows->is_array()) return "";
  for (const auto& r : rows->as_array())
    if (kf::str(r, "id") == id) return kf::str(r, "state");
  return "";
}

}  // namespace

// On OpenBao, turning the stack on makes its Studio and keys test accounts
// from its own status, on a thread of their own.
TEST(SupabaseOnKivd, TurningTheStackOnMakesItsTestAccounts) {
  rez::testing::FakeDocker docker;
  rez::fake_openbao::FakeOpenBao bao;
  rez::testing::TempDir t;
  kf::Served s(with_fake_cli(t));
  ASSERT_TRUE(s.healthy) << s.k.err();
  bao.write_contract(s.home.config());
  ASSERT_EQ(kf::str(s.call("POST", "/api/vault/backend/recheck").json(), "state"), "ready");
  ASSERT_EQ(s.call("POST", "/api/services/supabase/install").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/services/supabase/start").status, 200u);
  const rez::json::Value listed = s.poll("/api/test-accounts", [](const rez::json::Value& v) {
    return supabase_row_state(v, "supabase/keys") == "generated";
  });
  EXPECT_EQ(supabase_row_state(listed, "supabase/studio"), "generated");
  EXPECT_EQ(supabase_row_state(listed, "supabase/keys"), "generated");
  for (const char* secret : {"eyJ.service", "sb_secret_y"}) EXPECT_EQ(s.k.err().find(secret), std::string::npos);
}

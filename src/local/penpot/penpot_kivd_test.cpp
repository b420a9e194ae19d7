// The design tool's routes on the real program: a loopback stand-in of its
// RPC interface at PENPOT_URL, the fake docker first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/testing/http_stub.hpp"
#include "fixture.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using Reply = rez::testing::HttpStub::Reply;

// One run walks the whole life of a token, and each step relies on the one before: no token, a
// refused sign-in, an old token picked up from state.json, file commands, then clearing.
// Reordering the calls changes what they answer.
TEST(PenpotOnKivd, TheFileRoutesSpeakToTheDesignToolWithTheStoredToken) {
  rez::testing::FakeDocker docker;
  rez::testing::TempDir t;
  // The stub's handler and the test body both touch seen, so both take m. The two are declared
  // ahead of the stub, which refers to them, and so outlive it.
  std::mutex m;
  std::vector<rez::testing::HttpStub::Seen> seen;
  rez::testing::HttpStub penpot([&](const rez::testing::HttpStub::Seen& s) {
    std::lock_guard hold(m);
    seen.push_back(s);
    // Sign-in is refused, so the setup call below leaves no token behind and the old one in
    // state.json is the first the program has.
    if (s.target == "/api/rpc/command/login-with-password") return Reply{400, "application/json", "{}", "Bad Request"};
    if (s.target == "/api/rpc/command/get-teams") return Reply{200, "application/transit+json", R"([["^ ","~:id","~ut1"]])"};
    if (s.target == "/api/rpc/command/get-file") return Reply{401, "application/json", R"({"type":"authentication"})", "Unauthorized"};
    if (s.target == "/api/rpc/command/export-binfile")
      return Reply{200, "text/event-stream", "event: end\ndata: [\"^ \",\"~:uri\",\"http://p/x.penpot\"]\n\n"};
    // Labelled plain JSON but written as a transit map; the rename below still expects
    // {"id":"f1","name":"Renamed"}, so decoding goes by the shape of the body.
    return Reply{200, "application/json", R"(["^ ","~:id","~uf1","~:name","Renamed"])"};
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(penpot.port());
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_KEYCHAIN", "memory"},
                {"REZ_PENPOT_HOME", (t / "penpot").string()},
                {"PENPOT_URL", url}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto status = s.call("GET", "/api/penpot/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(status.body, R"({"configured":false,"baseUrl":")" + url +
                             R"(","profileEmail":null,"profileId":null,"defaultTeamId":null,"defaultProjectId":null,"hasAccessToken":false})");
  auto unconfigured = s.call("GET", "/api/penpot/teams");
  EXPECT_EQ(unconfigured.status, 400u);
  EXPECT_EQ(kf::str(unconfigured.json(), "error"),
            "Penpot is not configured yet. Run setup (email/password) first — see the Services tab or rez_penpot_setup.");
  // A body that lacks a required field is answered 422, while a failure reported by the client is
  // 400.
  EXPECT_EQ(s.call("POST", "/api/penpot/setup", R"({"email":"me@x.test"})").status, 422u);  // no password
  auto login_refused = s.call("POST", "/api/penpot/setup", R"({"email":"me@x.test","password":"pw"})");
  EXPECT_EQ(login_refused.status, 400u);
  EXPECT_TRUE(kf::str(login_refused.json(), "error").starts_with("penpot login failed: ")) << login_refused.body;
  EXPECT_EQ(kf::str(s.call("GET", "/api/penpot/files/f1/deep-link").json(), "error"),
            "no default team cached — run setup first");

  // A token an older set-up left in state.json is used, and moves into the vault.
  fs::create_directories(t / "penpot");
  // Written while the program runs: the next call has to see it, so the state can't be something
  // read once at start.
  rez::testing::write_file(t / "penpot/state.json", R"({"accessToken":"tok-old","defaultTeamId":"t1"})");
  auto teams = s.call("GET", "/api/penpot/teams");
  ASSERT_EQ(teams.status, 200u) << teams.body;
  EXPECT_EQ(teams.body, R"([{"id":"t1"}])");
  EXPECT_EQ(rez::testing::read_file(t / "penpot/state.json").find("tok-old"), std::string::npos);
  // Still configured although state.json has lost the token, so the answer now comes from the
  // vault.
  EXPECT_EQ(*s.call("GET", "/api/penpot/status").json().find("configured"), rez::json::Value(true));

  auto refused = s.call("GET", "/api/penpot/files/f1");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"), R"(penpot RPC get-file failed: 401 Unauthorized {"type":"authentication"})");
  EXPECT_EQ(s.call("POST", "/api/penpot/files", R"({"projectId":"p2"})").status, 422u);  // no name
  // The body's key is project_id, so projectId is not taken as the project. The state holds a
  // default team but no default project, hence the refusal.
  auto no_default = s.call("POST", "/api/penpot/files", R"({"name":"S","projectId":"p2"})");
  EXPECT_EQ(no_default.status, 400u);
  EXPECT_EQ(kf::str(no_default.json(), "error"), "no projectId given and no default cached — run setup first");
  auto made = s.call("POST", "/api/penpot/files", R"({"name":"S","project_id":"p2"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  auto renamed = s.call("PATCH", "/api/penpot/files/f1", R"({"name":"Renamed"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  // The PATCH answer is the stub's decoded reply: "~uf1" becomes "f1".
  EXPECT_EQ(renamed.body, R"({"id":"f1","name":"Renamed"})");
  EXPECT_EQ(s.call("DELETE", "/api/penpot/files/f1").body, R"({"deleted":true})");
  auto exported = s.call("POST", "/api/penpot/files/f1/export", "{}");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  EXPECT_EQ(exported.body, R"({"uri":"http://p/x.penpot"})");
  {
    // The block ends the lock before the next call, since the handler needs the same mutex.
    std::lock_guard hold(m);
    // The export was the last request sent. Its empty body {} gets the name "exported", no
    // libraries and embedded assets.
    EXPECT_EQ(seen.back().body, R"({"file-id":"f1","name":"exported","include-libraries":false,"embed-assets":true})");
    // Login is left out because it is sent before there is a token to carry.
    for (const auto& one : seen)
      if (one.target != "/api/rpc/command/login-with-password")
        EXPECT_EQ(one.header("authorization"), "Token tok-old") << one.target;
  }
  EXPECT_EQ(s.k.err().find("tok-old"), std::string::npos);

  EXPECT_EQ(s.call("POST", "/api/penpot/clear-token").body, R"({"cleared":true})");
  EXPECT_EQ(*s.call("GET", "/api/penpot/status").json().find("hasAccessToken"), rez::json::Value(false));
  // With the token cleared from the vault and already gone from state.json, the program is back to
  // the unconfigured answer.
  EXPECT_EQ(s.call("GET", "/api/penpot/teams").status, 400u);

  // The catalogue's penpot row acts through this arm.
  auto installed = s.call("POST", "/api/services/penpot/install");
  ASSERT_EQ(installed.status, 200u) << installed.body;
  EXPECT_EQ(*installed.json().find("installed"), rez::json::Value(true));
  // The install writes under REZ_PENPOT_HOME, so nothing lands outside the test's directory.
  EXPECT_TRUE(fs::exists(t / "penpot/docker-compose.yaml"));
}

// Provider keys on the real program: listed, stored sealed in the vault
// file, refused to anyone but the window, and tested against a provider on
// loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::acp_gateway {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

TEST(AcpKeysOnKivd, KeysAreThePersonsSealedAndTestedAgainstTheProvider) {
  testing::TempDir t;
  const fs::path log = t.path() / "stub.log";
  launch::Command stub((testing::source_dir() / REZ_ACP_TESTDATA "/provider-stub.py").string(), {log.string()});
  stub.out = launch::Stdio::Pipe;
  auto spawned = launch::spawn_in_job_blocking(stub);
  ASSERT_TRUE(spawned) << spawned.error();
  std::string port;
  char c;
  while (::read(spawned->child.stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
  ASSERT_FALSE(port.empty());

  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_ACP_OPENAI_BASE", "http://127.0.0.1:" + port}});
  ASSERT_TRUE(s.healthy);
  // The built-in gateway listens, so the automatic pick would be it: the
  // person pins the direct route these cases are about.
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":"direct"})", "ui")->status, 200u);
  const json::Value listed = s.call("GET", "/api/acp/keys").json();
  std::string ids;
  for (const auto& p : kf::member(listed, "providers").as_array()) ids += kf::str(p, "provider") + " ";
  EXPECT_EQ(ids, "anthropic openai google openrouter groq ");

  const std::string key = R"({"value":"  sk-test-0123456789abcdef  "})";
  auto agent = kf::call_as(s.port, s.terminal_credential(), "PUT", "/api/acp/keys/openai", key, "ui");
  EXPECT_EQ(agent.status, 403u);
  EXPECT_EQ(kf::str(agent.json(), "error"),
            "adding an API key is the person's, in the window (Settings > API keys); an agent or a tool cannot");
  const std::string grant =
      s.grant_token("a1", R"(["agents","build","git","knowledge","orchestration","planning","review","run","verify"])");
  ASSERT_FALSE(grant.empty());
  for (const char* client : {"ui", "mcp"}) {
    EXPECT_EQ(kf::call_as(s.port, grant, "PUT", "/api/acp/keys/openai", key, client).status, 403u) << client;
    EXPECT_EQ(kf::call_as(s.port, grant, "POST", "/api/acp/adapters/claude/install", "", client).status, 403u) << client;
  }
  auto bad = kf::call(s.port, "PUT", "/api/acp/keys/openai", R"({"value":"short"})", "ui");
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(kf::call(s.port, "PUT", "/api/acp/keys/OpenAI", key, "ui")->status, 404u);
  auto put = kf::call(s.port, "PUT", "/api/acp/keys/openai", key, "ui");
  ASSERT_EQ(put->status, 200u) << put->body;
  EXPECT_EQ(kf::str(put->json(), "state"), "set");
  const fs::path vault = s.home.config() / "rez-zevireru/vault.json";
  EXPECT_EQ(testing::read_file(vault).find("sk-test"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(vault.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto tested = s.call("POST", "/api/acp/keys/openai/test");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  const json::Value answer = tested.json();
  EXPECT_TRUE(kf::member(answer, "ok").as_bool());
  EXPECT_EQ(kf::num(answer, "status"), 200);
  EXPECT_EQ(kf::member(answer, "models").as_array().size(), 20u);
  EXPECT_EQ(kf::str(answer, "account"), "org-stub");
  const std::string seen = testing::read_file(log);
  EXPECT_NE(seen.find(R"({"path": "/v1/models", "authorization": "Bearer sk-test-0123456789abcdef"})"), std::string::npos)
      << seen;
  EXPECT_EQ(s.call("POST", "/api/acp/keys/groq/test").status, 412u);

  // The daemon's route: the key, never kept on the way; a terminal's
  // credential does not get it.
  const std::string route = R"({"provider":"openai","meta":{"session":"s-1"}})";
  auto routed = s.call("POST", "/api/acp/route", route);
  ASSERT_EQ(routed.status, 200u) << routed.body;
  EXPECT_EQ(kf::str(routed.json(), "key"), "sk-test-0123456789abcdef");
  EXPECT_EQ(kf::str(routed.json(), "gateway"), "direct");
  EXPECT_EQ(routed.header("cache-control").value_or(""), "no-store");
  auto tool = kf::call_as(s.port, s.terminal_credential(), "POST", "/api/acp/route", route, "cli");
  EXPECT_NE(tool.status, 200u);
  EXPECT_EQ(tool.body.find("sk-test"), std::string::npos);
  const json::Value adapters = s.call("GET", "/api/acp/adapters").json();
  ASSERT_EQ(kf::member(adapters, "adapters").as_array().size(), 3u);
  EXPECT_EQ(kf::str(kf::member(adapters, "adapters").as_array()[0], "bin"), "claude-agent-acp");
  EXPECT_EQ(kf::call_as(s.port, s.terminal_credential(), "POST", "/api/acp/adapters/claude/install", "", "ui").status, 403u);
  auto unknown = kf::call(s.port, "POST", "/api/acp/adapters/Claude/install", "", "ui");
  EXPECT_EQ(kf::str(unknown->json(), "error"), "'Claude' is not an ACP adapter REZ installs (claude, codex, gemini)");
  for (const std::string& token : {grant, s.terminal_credential()}) {
    const auto kept = kf::call_as(s.port, token, "DELETE", "/api/acp/keys/openai", "", "ui");
    EXPECT_EQ(kept.status, 403u) << kept.body;
  }
  std::string openai_state;
  const json::Value now = s.call("GET", "/api/acp/keys").json();
  for (const auto& p : kf::member(now, "providers").as_array())
    if (kf::str(p, "provider") == "openai") openai_state = kf::str(p, "state");
  EXPECT_EQ(openai_state, "set") << "no grant or terminal removed the key";
  auto removed = kf::call(s.port, "DELETE", "/api/acp/keys/openai", "", "ui");
  EXPECT_EQ(kf::str(removed->json(), "state"), "missing");
  (void)launch::kill_tree(spawned->job);
}

// A base setting that would carry the key over plain http to another
// machine is refused by name: neither the key's test nor the session's route
// sends or hands out the key.
TEST(AcpKeysOnKivd, AKeyIsNeverSentOverPlainHttpToAnotherMachine) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_ACP_OPENAI_BASE", "http://example.com"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":"direct"})", "ui")->status, 200u);
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/acp/keys/openai", R"({"value":"sk-test-0123456789abcdef"})", "ui")->status, 200u);
  const std::string sentence =
      "REZ_ACP_OPENAI_BASE is not https://host[:port], nor http:// to this machine (127.0.0.1, ::1 or localhost), so the "
      "OpenAI key is not sent there; change or unset it";
  auto tested = s.call("POST", "/api/acp/keys/openai/test");
  EXPECT_EQ(tested.status, 400u) << tested.body;
  EXPECT_EQ(kf::str(tested.json(), "error"), sentence);
  auto routed = s.call("POST", "/api/acp/route", R"({"provider":"openai","meta":{"session":"s-2"}})");
  EXPECT_EQ(routed.status, 400u) << routed.body;
  EXPECT_EQ(routed.body.find("sk-test"), std::string::npos);
}

// The keys' report tells whether REZ's gateway is there for ACP calls: its
// address while its listener is bound, "not listening" with it switched off.
TEST(AcpKeysOnKivd, TheReportSaysWhereTheBuiltInGatewayListens) {
  const std::uint16_t g = kf::free_port();
  kf::Served on({{"REZ_KEYCHAIN", "memory"}, {"REZ_GATEWAY_PORT", std::to_string(g)}});
  ASSERT_TRUE(on.healthy);
  for (int i = 0; i < 100 && on.k.out().find("AI gateway listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(on.k.out().find("AI gateway listening"), std::string::npos) << on.k.out();
  const json::Value listening = on.call("GET", "/api/acp/keys").json();
  EXPECT_EQ(kf::str(kf::member(listening, "gateway"), "builtin"),
            "listening on 127.0.0.1:" + std::to_string(g) + " (loopback only)");

  kf::Served off({{"REZ_KEYCHAIN", "memory"}, {"REZ_GATEWAY", "off"}});
  ASSERT_TRUE(off.healthy);
  const json::Value quiet = off.call("GET", "/api/acp/keys").json();
  EXPECT_EQ(kf::str(kf::member(quiet, "gateway"), "builtin"), "not listening");
}

}  // namespace
}  // namespace rez::acp_gateway

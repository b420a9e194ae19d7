// The managed engine with a fake n8n program (a real child that serves a
// small n8n on N8N_PORT and logs its environment): started once however
// many ask, in its own process group, with its grant and never the machine
// token, stopped with its group; attach mode and a held port refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "automations/n8n/connect.hpp"
#include "automations/n8n/test_secrets.hpp"
#include "automations/n8n_engine/engine.hpp"
#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace e = rez::n8n_engine;
namespace json = rez::json;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;

// The order of the members matters: bin is written into dir, so dir must be built first.
struct FakeN8n {
  TempDir dir;
  std::filesystem::path bin = rez::n8n::testing::write_fake_n8n_program(dir.path());
  // Nothing listens on this port when it is picked, so the first health checks fail until the fake
  // is up.
  std::uint16_t port = rez::testing::closed_loopback_port();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  json::Value started() const { return rez::n8n::testing::fake_n8n_start(dir.path()); }
};

// Follows one engine from not reachable, through two starts at once, to its stop, and checks the
// grant at both ends.
TEST(N8nEngine, OneChildStartsHowEverManyAskAndItsGroupEndsAtStop) {
  FakeN8n fake;
  TempDir home;
  ScopedEnv bin("REZ_N8N_BIN", fake.bin.string());
  ScopedEnv url("REZ_N8N_URL", fake.base());
  ScopedEnv n8n_home("REZ_N8N_HOME", (home / "n8n").string());
  // Takes the variable away, so a value in the surrounding shell cannot switch the test to attach
  // mode.
  ScopedEnv managed("REZ_N8N_MANAGED", std::nullopt);
  // Planted so that it can be looked for in the child's environment below.
  ScopedEnv machine("MACHINE_TOKEN", "machine-secret-value");
  // Needs no lock of its own, as ensure() mints while it holds the slot's lock.
  int mints = 0;
  std::vector<std::string> revoked;
  e::set_grant_source({[&]() -> rez::Result<e::Grant> {
                         ++mints;
                         // Numbered from 1, so the later checks can tell which mint a token or a
                         // revoked id came from.
                         return e::Grant{"g" + std::to_string(mints), "rez_grant_token_" + std::to_string(mints)};
                       },
                       [&](const std::string& id) { revoked.push_back(id); }});
  EXPECT_TRUE(e::cli_present());
  const auto before = e::status();
  EXPECT_FALSE(before.find("reachable")->as_bool());
  EXPECT_TRUE(before.find("managed")->as_bool());
  EXPECT_TRUE(before.find("binFound")->as_bool());

  // The async policy forces real threads; the default policy may put the work off until get(), and
  // the two calls would then run one after the other.
  auto a = std::async(std::launch::async, [] { return e::ensure(); });
  auto b = std::async(std::launch::async, [] { return e::ensure(); });
  auto ra = a.get();
  auto rb = b.get();
  // Both must succeed: the caller that loses the race waits for the other one's child and gets no
  // error.
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;
  EXPECT_EQ(mints, 1) << "one child, one grant";
  const auto after = e::status();
  EXPECT_TRUE(after.find("reachable")->as_bool());
  EXPECT_TRUE(after.find("ownedByThisProcess")->as_bool());

  const json::Value started = fake.started();
  ASSERT_TRUE(started.find("env")) << "the fake logged no start";
  const json::Value& env = *started.find("env");
  // Checked first because the lines below dereference these entries without looking.
  for (const char* name : {"N8N_PORT", "N8N_LISTEN_ADDRESS", "N8N_USER_FOLDER", "N8N_BLOCK_ENV_ACCESS_IN_NODE", "REZ_API_TOKEN"})
    ASSERT_TRUE(env.find(name) && env.find(name)->is_string()) << name;
  EXPECT_EQ(env.find("N8N_PORT")->as_string(), std::to_string(fake.port));
  EXPECT_EQ(env.find("N8N_LISTEN_ADDRESS")->as_string(), "127.0.0.1");
  EXPECT_EQ(env.find("N8N_USER_FOLDER")->as_string(), (home / "n8n").string());
  EXPECT_EQ(env.find("N8N_BLOCK_ENV_ACCESS_IN_NODE")->as_string(), "false");
  EXPECT_EQ(env.find("REZ_API_TOKEN")->as_string(), "rez_grant_token_1");
  for (const auto& [k, v] : env.as_object())
    EXPECT_NE(v.as_string(), "machine-secret-value") << k << " carries the machine token";
  std::int64_t pgid = 0;
  ASSERT_TRUE(started.find("pgid")->get_i64(pgid));
  const pid_t group = static_cast<pid_t>(pgid);
  // stop() ends the child's whole group, so a shared group would take the test down with it.
  EXPECT_NE(group, ::getpgrp()) << "the engine runs in a group of its own";

  e::stop();
  // One mint is matched by one revoke, with the same id.
  EXPECT_EQ(revoked, std::vector<std::string>{"g1"});
  EXPECT_FALSE(e::owned_by_this_process());
  // Signal 0 sends nothing and only asks whether the group exists; the negative number addresses a
  // group instead of a single process.
  EXPECT_NE(::kill(-group, 0), 0) << "the engine's group is gone";
  EXPECT_FALSE(e::healthy());
  // The source refers to mints and revoked, which end with this test, so it is cleared before they
  // go.
  e::set_grant_source({});
}

TEST(N8nEngine, AttachModeAndAHeldPortAreRefusedWithTheirSentences) {
  FakeN8n fake;
  ScopedEnv bin("REZ_N8N_BIN", fake.bin.string());
  ScopedEnv url("REZ_N8N_URL", fake.base());
  {
    // Kept to its own block, so the checks after it do not run in attach mode.
    ScopedEnv attach("REZ_N8N_MANAGED", "0");
    auto r = e::ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no automation engine is reachable at " + fake.base() +
                                     " (attach mode, REZ_N8N_MANAGED=0) — start n8n yourself, or unset "
                                     "REZ_N8N_MANAGED to let rez run its own");
  }
  // Both words look like a no, yet they leave managed mode on, unlike the "0" above.
  for (const char* word : {"false", "00"}) {
    ScopedEnv v("REZ_N8N_MANAGED", word);
    EXPECT_TRUE(rez::n8n::managed()) << word;
  }
  // Something that is not n8n holds the port (bound, refusing connections).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(fake.port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ScopedEnv managed("REZ_N8N_MANAGED", std::nullopt);
  TempDir home;
  ScopedEnv n8n_home("REZ_N8N_HOME", (home / "n8n").string());
  auto held = e::ensure();
  ::close(fd);
  // Asserted after the close, because a failed assertion leaves the test at once and the socket
  // would stay open.
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().message.starts_with("n8n: port " + std::to_string(fake.port) +
                                              " is already in use but not answering healthy"))
      << held.error().message;
  EXPECT_FALSE(std::filesystem::exists(fake.dir / "env.json")) << "no child was started";
  {
    // The path has a slash, so program() returns it unchanged and the version check fails on a
    // file that does not exist.
    ScopedEnv missing("REZ_N8N_BIN", (fake.dir / "absent").string());
    auto r = e::ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "n8n is not installed — run tools/automation/setup.sh, or `npm install -g n8n`");
  }
  EXPECT_EQ(e::port_of("http://127.0.0.1:5690"), std::make_pair(std::string("5690"), std::uint16_t(5690)));
  // Text that is no port number is kept as it stands, and only the number falls back.
  EXPECT_EQ(e::port_of("http://127.0.0.1:x"), std::make_pair(std::string("x"), std::uint16_t(5678)));
}

}  // namespace

namespace {

// Runs the real server script under node and talks to it with curl. No engine is running here, so
// the sidecar has to mint its own grant.
TEST(N8nSidecar, TheToolsServerListensOverHttpForItsGrantOnly) {
  const auto port = rez::testing::closed_loopback_port();
  ScopedEnv p("REZ_MCP_HTTP_PORT", std::to_string(port));
  ScopedEnv tools("REZ_TOOLS_DIR", (rez::testing::source_dir() / "tools").string());
  {
    // With neither an engine token nor a mint function, the start is refused before the tools
    // folder is looked for.
    e::set_grant_source({});
    auto refused = e::ensure_mcp_http(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("no machine token minted yet", 0), 0u) << refused.error().message;
  }
  std::vector<std::string> revoked;
  e::set_grant_source({[]() -> rez::Result<e::Grant> { return e::Grant{"gs", "rzag_sidecar_token"}; },
                       [&](const std::string& id) { revoked.push_back(id); }});
  {
    // This folder exists but holds no mcp/server.mjs. The grant is minted before the script is
    // looked for, so this refusal must give it back.
    ScopedEnv elsewhere("REZ_TOOLS_DIR", (rez::testing::source_dir() / "src").string());
    auto missing = e::ensure_mcp_http(std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, ((rez::testing::source_dir() / "src") / "mcp" / "server.mjs").string() + " is missing");
  }
  auto started = e::ensure_mcp_http(std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->find("reachable")->as_bool());
  EXPECT_TRUE(started->find("ownedByThisProcess")->as_bool());
  const auto base = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Prints only the status code, since the body is thrown away.
  const auto bare = rez::testing::run_shell("curl -s -o /dev/null -w '%{http_code}' " + base);
  EXPECT_EQ(bare.out, "401") << "a caller without the grant is refused";
  // The same address with the grant's token: a JSON-RPC ping is answered with an empty result.
  const auto rpc = rez::testing::run_shell(
      "curl -s -H 'Authorization: Bearer rzag_sidecar_token' -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' " + base);
  EXPECT_EQ(rpc.out, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  e::stop_mcp_http();
  EXPECT_FALSE(e::mcp_http_healthy());
  // Both mints return the id gs, so it is listed twice: once from the missing script, once from
  // the stop.
  EXPECT_EQ(revoked, (std::vector<std::string>{"gs", "gs"})) << "the refused start's grant and the sidecar's own";
  // Cleared because its revoke function refers to the local list.
  e::set_grant_source({});
  {
    // 70000 is above 65535, the highest port number, so the default is used.
    ScopedEnv odd("REZ_MCP_HTTP_PORT", "70000");
    EXPECT_EQ(e::mcp_http_port(), 7420);
  }
}

}  // namespace

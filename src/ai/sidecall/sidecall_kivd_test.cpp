// Side calls on the real program: without a key or the Claude CLI there is
// no route; with the vault's Anthropic key the call goes to the messages API
// (a stub on loopback that logs what it was asked), and a refused key never
// shows in an answer or the log.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::sidecall {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

const std::string kKey = "sk-ant-api-test-0123456789";

struct AnthropicStub {
  testing::TempDir t;
  fs::path log = t / "stub.log", answer = t / "answer.json";
  std::optional<launch::Spawned> child;
  std::string port;
  AnthropicStub() {
    testing::write_file(answer, "{}");
    launch::Command c((testing::source_dir() / REZ_SIDECALL_TESTDATA "/anthropic-stub.py").string(),
                      {log.string(), answer.string()});
    c.out = launch::Stdio::Pipe;
    auto spawned = launch::spawn_in_job_blocking(c);
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    char ch;
    while (::read(child->child.stdout_fd(), &ch, 1) == 1 && ch != '\n') port += ch;
  }
  void answers(const std::string& json) { testing::write_file(answer, json); }
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    const std::string text = fs::exists(log) ? testing::read_file(log) : std::string();
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      if (auto v = json::parse(text.substr(at, end - at))) out.push_back(*v);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
};

// No claude on PATH, the in-memory keychain, the stub as Anthropic's base.
std::map<std::string, std::string> served_env(const AnthropicStub& stub) {
  return {{"REZ_KEYCHAIN", "memory"},
          {"PATH", "/usr/bin:/bin"},
          {"REZ_ACP_ANTHROPIC_BASE", "http://127.0.0.1:" + stub.port}};
}

// The built-in gateway listens, so the automatic pick would be it: the
// person pins the direct route.
void pin_direct(const kf::Served& s) {
  auto pinned = kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":"direct"})", "ui");
  EXPECT_TRUE(pinned && pinned->status == 200u);
}

json::Value test_call(const kf::Served& s) {
  auto a = kf::call(s.port, "POST", "/api/economy/sidecall/test", "{}", "ui");
  EXPECT_TRUE(a && a->status == 200u) << (a ? a->body : "no answer");
  return a ? a->json() : json::Value();
}

TEST(SideCallsOnKivd, TheVaultKeyReachesTheMessagesApiAndNeverShows) {
  AnthropicStub stub;
  ASSERT_FALSE(stub.port.empty());
  kf::Served s(served_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  pin_direct(s);

  json::Value none = test_call(s);
  EXPECT_EQ(json::write(none),
            R"({"ok":false,"reason":"no route for a side call: no Anthropic API key: add one in Settings > API keys )"
            R"((vault acp/anthropic), and the Claude CLI is not on this app's PATH"})");
  EXPECT_EQ(kf::str(s.call("GET", "/api/economy/sidecall").json(), "key"), "missing");

  ASSERT_EQ(kf::call(s.port, "PUT", "/api/acp/keys/anthropic", R"({"value":")" + kKey + R"("})", "ui")->status, 200u);
  stub.answers(R"({"status":200,"body":{"content":[{"type":"text","text":"OK"}],"usage":{"input_tokens":3,"output_tokens":1}}})");
  json::Value ok = test_call(s);
  EXPECT_TRUE(kf::member(ok, "ok").as_bool()) << json::write(ok);
  EXPECT_EQ(kf::str(ok, "text"), "OK");
  EXPECT_EQ(kf::str(ok, "route"), "direct");
  EXPECT_EQ(kf::num(ok, "inputTokens"), 3);
  const auto asked = stub.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(kf::str(asked[0], "path"), "/v1/messages");
  const json::Value& headers = kf::member(asked[0], "headers");
  EXPECT_EQ(kf::str(headers, "x-api-key"), kKey);
  EXPECT_EQ(kf::str(headers, "anthropic-version"), "2023-06-01");
  std::string keys;
  for (const auto& [k, v] : kf::member(asked[0], "body").as_object()) keys += k + " ";
  EXPECT_EQ(keys, "model max_tokens system messages ");
  EXPECT_EQ(kf::str(kf::member(asked[0], "body"), "model"), "claude-haiku-5-5");
  EXPECT_EQ(kf::num(kf::member(asked[0], "body"), "max_tokens"), 16);
  const json::Value status = s.call("GET", "/api/economy/sidecall").json();
  EXPECT_EQ(kf::str(status, "key"), "set");
  EXPECT_EQ(kf::str(status, "route"), "gateway key in the vault (the AI-gateway interface)");

  // A refused key: the reason names the answer, never the key.
  stub.answers(R"({"status":401,"body":{"error":{"message":"bad key )" + kKey + R"("}}})");
  json::Value refused = test_call(s);
  EXPECT_FALSE(kf::member(refused, "ok").as_bool());
  const std::string reason = kf::str(refused, "reason");
  EXPECT_NE(reason.find("answered 401: bad key [vault:redacted]"), std::string::npos) << reason;
  EXPECT_EQ(reason.find(kKey), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/economy/sidecall").body.find(kKey), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/logs?limit=2000").body.find(kKey), std::string::npos);
}

TEST(SideCallsOnKivd, AStallingProviderTimesOutAndFreesItsPlace) {
  AnthropicStub stub;
  ASSERT_FALSE(stub.port.empty());
  kf::Served s(served_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  pin_direct(s);
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/acp/keys/anthropic", R"({"value":")" + kKey + R"("})", "ui")->status, 200u);
  stub.answers(R"({"stall":true})");
  // The test call's own limit is 20 s.
  auto a = kf::call(s.port, "POST", "/api/economy/sidecall/test", "{}", "ui");
  ASSERT_TRUE(a);
  EXPECT_EQ(kf::str(a->json(), "reason"), "the side call timed out") << a->body;
  const json::Value status = s.call("GET", "/api/economy/sidecall").json();
  EXPECT_EQ(kf::num(status, "inFlight"), 0);
  EXPECT_EQ(kf::num(status, "skips"), 1);
  EXPECT_EQ(kf::str(kf::member(status, "recent").as_array().back(), "skipped"), "the side call timed out");
}

}  // namespace
}  // namespace rez::sidecall

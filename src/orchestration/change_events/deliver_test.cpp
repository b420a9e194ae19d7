// One delivery attempt to each kind of target: the n8n address, the method,
// the status rules, a vault reference that cannot be read, the service log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "orchestration/change_events/change_events.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

using namespace rez;
using namespace rez::change_events;
using namespace std::chrono_literals;

namespace {

// The loopback endpoint of testdata/target-stub.py.
struct StubDeliverTest {
  // The directory carries all traffic between test and stub: the stub's port, the status it should
  // answer with, and its request log.
  rez::testing::TempDir w;
  pid_t pid = -1;
  std::uint16_t port = 0;
  StubDeliverTest() {
    // Written before the fork, so the status file is there when the stub starts.
    answer(200);
    const auto stub = rez::testing::source_dir() / "src/orchestration/change_events/testdata/target-stub.py";
    pid = ::fork();
    // The child becomes the stub. If Python cannot be started, _exit ends it at once, without
    // running the test program's own cleanup a second time.
    if (pid == 0) {
      ::execlp("python3", "python3", stub.c_str(), (w / "port").c_str(), (w / "status").c_str(), (w / "log").c_str(),
               nullptr);
      ::_exit(127);
    }
    // Waits at most 400 times 25 ms, about 10 seconds. If the file never appears, port stays 0,
    // which the test checks before using the stub.
    for (int i = 0; i < 400 && !std::filesystem::exists(w / "port"); ++i) std::this_thread::sleep_for(25ms);
    std::ifstream(w / "port") >> port;
  }
  ~StubDeliverTest() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The temporary stream closes at the end of the statement, so the new status is on disk before
  // the next request goes out.
  void answer(int status) const { std::ofstream(w / "status") << status; }
  // Reads the whole log again on each call, one JSON record per line, and drops lines that do not
  // parse.
  std::vector<json::Value> seen() const {
    std::vector<json::Value> out;
    std::ifstream in(w / "log");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(*v);
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

const json::Value kPayloadDeliverTest = *json::parse(R"({"event":{"schema":"rez","table":"tasks","op":"update"},"rule":{"id":"r","name":"R"}})");

}  // namespace

TEST(ChangeDeliver, TargetsAndStatuses) {
  StubDeliverTest stub;
  ASSERT_NE(stub.port, 0);
  // The base ends in a slash and the path below starts with one, so this also covers the trimming
  // in deliver.
  rez::env::set_process("REZ_N8N_URL", (stub.base() + "/").c_str());
  auto sent = deliver(N8nTarget{"/my-flow"}, kPayloadDeliverTest);
  // Unset before the assertions, since a failing ASSERT leaves the test at once and would leak the
  // address into later tests.
  rez::env::unset_process("REZ_N8N_URL");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 200);
  HttpTarget put;
  put.url = stub.base() + "/put";
  put.method = "PUT";
  put.headers["X-A"] = std::string("1");
  ASSERT_TRUE(deliver(put, kPayloadDeliverTest));
  HttpTarget odd;
  odd.url = stub.base() + "/odd";
  odd.method = "NOT A METHOD";
  ASSERT_TRUE(deliver(odd, kPayloadDeliverTest));
  auto seen = stub.seen();
  // The three deliveries ran one after another, so the index in seen follows the order of sending.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].find("path")->as_string(), "/webhook/my-flow");
  EXPECT_EQ(seen[0].find("method")->as_string(), "POST");
  EXPECT_EQ(*json::parse(seen[0].find("body")->as_string()), kPayloadDeliverTest);
  EXPECT_EQ(seen[1].find("method")->as_string(), "PUT");
  EXPECT_EQ(seen[1].find("headers")->find("X-A")->as_string(), "1");
  EXPECT_EQ(seen[2].find("method")->as_string(), "POST");

  struct Case {
    int status;
    std::string error;  // empty: success
  } cases[] = {{204, ""}, {302, "http 302: redirects are not followed"}, {404, "http 404"}, {500, "http 500"}};
  for (const auto& c : cases) {
    stub.answer(c.status);
    auto r = send_http(stub.base() + "/s", "POST", {}, kPayloadDeliverTest);
    // The -1 stands for a failed send, so an unwanted error shows up as a mismatch instead of
    // reading an absent value.
    if (c.error.empty())
      EXPECT_EQ(r ? *r : -1, c.status);
    else
      EXPECT_EQ(r ? std::string("<sent>") : r.error().message, c.error) << c.status;
  }
  // A redirect is never taken.
  for (const auto& r : stub.seen()) EXPECT_NE(r.find("path")->as_string(), "/moved");

  // A vault reference that cannot be read: nothing is sent.
  const auto before = stub.seen().size();
  // The stub's request count is compared before and after, which shows that the refusal came
  // before any request left.
  HttpTarget secret;
  secret.url = stub.base() + "/secret";
  secret.headers["X-Key"] = VaultRef{"api-key", "svc", std::nullopt};
  auto refused = deliver(secret, kPayloadDeliverTest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "vault reference 'api-key' cannot be resolved: no vault value of that name is readable here");
  EXPECT_EQ(stub.seen().size(), before);

  // A header that would end early and start another: refused, nothing sent.
  const std::string tail = "cannot be sent: its name must be an HTTP token and its value may not hold a line break or NUL";
  // The first three cases have a bad value, the last three a bad name. The length 3 keeps the NUL
  // inside the string, which would otherwise end after "1".
  struct Header {
    std::string name, value;
  } bad[] = {{"X-A", "1\r\nX-Injected: yes"}, {"X-A", "1\nX-Injected: yes"}, {"X-A", std::string("1\0x", 3)},
             {"X A", "1"}, {"X-A:", "1"}, {"", "1"}};
  for (const auto& h : bad) {
    auto r = send_http(stub.base() + "/inject", "POST", {{h.name, h.value}}, kPayloadDeliverTest);
    EXPECT_EQ(r ? std::string("<sent>") : r.error().message, "header '" + h.name + "' " + tail) << h.name;
  }
  // The count still dates from before the vault case, so it covers both kinds of refusal.
  EXPECT_EQ(stub.seen().size(), before);
}

TEST(ChangeDeliver, InternalTargetWritesOneLogEntry) {
  // Empties the ring so that an entry left by an earlier test cannot satisfy the search below.
  logs::clear_ring();
  auto sent = deliver(InternalTarget{}, kPayloadDeliverTest);
  ASSERT_TRUE(sent);
  // The log target has no HTTP status, so success comes with an empty optional.
  EXPECT_EQ(*sent, std::nullopt);
  bool found = false;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "db-trigger" && e.message == "change on rez.tasks (update)") {
      found = true;
      EXPECT_EQ(e.level, logs::Level::Warn);
      EXPECT_EQ(e.detail, kPayloadDeliverTest);
    }
  // Without this flag the loop would pass even if no entry matched.
  EXPECT_TRUE(found);
  // Nothing is expected to listen on port 1, so the connection itself fails. Only the presence of
  // an error text is checked, not its wording.
  auto connect = send_http("http://127.0.0.1:1/x", "POST", {}, kPayloadDeliverTest);
  ASSERT_FALSE(connect);
  EXPECT_FALSE(connect.error().message.empty());
}

// Model calls through the gateway on the real program, against a provider
// stub on loopback: the key put in, the answer streamed back unchanged and
// metered, the call logged and booked once, and the refusals in the
// addressed provider's own form.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"
#include "base/testing/pattern.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

struct Stub {
  rez::testing::TempDir dir;
  fs::path log = dir / "stub.log";
  std::optional<rez::launch::Spawned> child;
  std::string port;
  Stub() {
    rez::launch::Command c((rez::testing::source_dir() / REZ_GATEWAY_TESTDATA "/upstream-stub.py").string(), {log.string()});
    c.out = rez::launch::Stdio::Pipe;
    auto spawned = rez::launch::spawn_in_job_blocking(c);
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    char ch;
    while (::read(child->child.stdout_fd(), &ch, 1) == 1 && ch != '\n') port += ch;
  }
  std::vector<json::Value> seen() const {
    std::vector<json::Value> out;
    std::string text = rez::testing::read_file(log);
    for (std::size_t at = 0; at < text.size();) {
      const auto nl = text.find('\n', at);
      if (auto v = json::parse(text.substr(at, nl - at))) out.push_back(std::move(*v));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  // The connections that ended so far: how many requests each carried.
  std::vector<int> connections() const {
    std::vector<int> out;
    std::string text = rez::testing::read_file(log.string() + ".connections");
    for (std::size_t at = 0; at < text.size();) {
      const auto nl = text.find('\n', at);
      if (auto v = json::parse(text.substr(at, nl - at))) out.push_back(static_cast<int>(kf::num(*v, "requests")));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  // The connections once `n` have ended (waiting up to 5 s), and a little
  // longer, so that one more that should not have been shows too.
  std::vector<int> connections_after(std::size_t n) const {
    for (int i = 0; i < 100 && connections().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return connections();
  }
};

struct Gateway {
  Stub stub;
  std::uint16_t g = kf::free_port();
  std::unique_ptr<kf::Served> s;
  std::string token;
  explicit Gateway(std::map<std::string, std::string> extra = {}) {
    extra["MACHINE_TOKEN"] = kf::kToken;
    extra["REZ_KEYCHAIN"] = "memory";
    extra["REZ_GATEWAY_PORT"] = std::to_string(g);
    extra.try_emplace("REZ_GATEWAY_UPSTREAM_OPENAI", "http://127.0.0.1:" + stub.port);
    extra.try_emplace("REZ_GATEWAY_UPSTREAM_ANTHROPIC", "http://127.0.0.1:" + stub.port);
    s = std::make_unique<kf::Served>(extra);
    for (int i = 0; i < 100 && s->k.out().find("AI gateway listening") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rez::testing::write_file(s->home.config() / "rez-zevireru/providers.json", R"({"active":{"ai_gateway":"builtin"}})");
    kf::call(s->port, "PUT", "/api/acp/keys/openai", R"({"value":"sk-test-0123456789abcdef"})", "ui");
    // An ACP session routed while the gateway is the active one gets a token
    // of its own, never the key.
    auto routed = kf::call(s->port, "POST", "/api/acp/route", R"({"provider":"openai","meta":{"session":"s2"}})", "ui");
    if (routed && routed->status == 200) token = kf::str(routed->json(), "key");
  }
};

TEST(GatewayProxyOnKivd, TestsAPresetStreamsMetersLogsAndBooksOnce) {
  Gateway gw;
  ASSERT_FALSE(gw.stub.port.empty());
  ASSERT_TRUE(gw.s->healthy);
  ASSERT_TRUE(gw.token.starts_with("kgw_")) << gw.token;
  const kf::Served& s = *gw.s;

  auto tested = kf::call_as(s.port, kf::kToken, "POST", "/api/gateway/presets/openai/test");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  const auto t = tested.json();
  EXPECT_EQ(kf::str(t, "provider"), "openai");
  EXPECT_EQ(json::write(kf::member(t, "ok")), "true");
  EXPECT_EQ(kf::num(t, "status"), 200);
  EXPECT_EQ(kf::str(t, "gateway"), "builtin");
  EXPECT_EQ(json::write(kf::member(t, "models")), R"(["gpt-x","n2"])");
  EXPECT_TRUE(rez::testing::matches(kf::str(t, "request"), "^gwr_[0-9a-f]{12}$")) << tested.body;
  auto seen = gw.stub.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(kf::str(kf::member(seen[0], "headers"), "authorization"), "Bearer sk-test-0123456789abcdef");
  for (const auto& [name, _] : kf::member(seen[0], "headers").as_object()) EXPECT_FALSE(name.starts_with("x-rez-"));
  // The call is logged once its answer ended, which may be after the test's
  // answer came back.
  const std::string test_id = kf::str(t, "request");
  const json::Value logged = s.poll("/api/gateway/log?limit=1", [&](const json::Value& v) {
    const auto& rows = kf::member(v, "requests").as_array();
    return !rows.empty() && kf::str(rows[0], "id") == test_id;
  });
  const auto& logged_rows = kf::member(logged, "requests").as_array();
  const json::Value first = logged_rows.empty() ? json::Value(nullptr) : logged_rows[0];
  EXPECT_EQ(kf::str(first, "kind"), "kivd");
  EXPECT_EQ(kf::str(first, "path"), "/openai/v1/models");
  EXPECT_EQ(json::write(kf::member(first, "metered")), "false");

  // A streamed call: the provider's bytes as they were, usage asked for.
  auto streamed = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1",
                              {{"authorization", "Bearer " + gw.token}, {"x-rez-agent", "a1"}},
                              R"({"model":"m1","stream":true,"messages":[]})", "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200u);
  const std::string events = rez::testing::read_file(rez::testing::source_dir() / REZ_GATEWAY_TESTDATA "/upstream-stub.py");
  EXPECT_TRUE(streamed->body.starts_with("data: {\"id\": \"c1\"")) << streamed->body;
  EXPECT_TRUE(streamed->body.ends_with("data: [DONE]\n\n")) << streamed->body;
  EXPECT_EQ(streamed->header("x-upstream"), "stub");
  const auto id = streamed->header("x-rez-gateway-request");
  ASSERT_TRUE(id);
  EXPECT_TRUE(rez::testing::matches(*id, "^gwr_[0-9a-f]{12}$"));
  seen = gw.stub.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(kf::str(seen[1], "body").ends_with(R"("stream_options":{"include_usage":true}})")) << kf::str(seen[1], "body");
  EXPECT_EQ(kf::member(seen[1], "headers").find("x-rez-agent"), nullptr);
  const json::Value call = s.poll("/api/gateway/log?limit=1", [&](const json::Value& v) {
    const auto& rows = kf::member(v, "requests").as_array();
    return !rows.empty() && kf::str(rows[0], "id") == *id && !kf::member(rows[0], "costUsd").is_null();
  });
  const auto& row = kf::member(call, "requests").as_array()[0];
  EXPECT_EQ(json::write(kf::member(row, "stream")), "true");
  EXPECT_EQ(kf::str(row, "model"), "m1");
  EXPECT_EQ(kf::num(row, "input"), 10);
  EXPECT_EQ(kf::num(row, "cacheRead"), 2);
  EXPECT_EQ(kf::num(row, "output"), 5);
  EXPECT_EQ(json::write(kf::member(row, "metered")), "true");
  EXPECT_TRUE(kf::member(row, "error").is_null());
  EXPECT_EQ(kf::num(row, "bytes"), static_cast<std::int64_t>(streamed->body.size()));
  EXPECT_TRUE(rez::testing::matches(kf::str(row, "at"), R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z$)"));
  const auto sql = rez::testing::run_shell("sqlite3 " + (s.home.config() / "rez-zevireru/spend.sqlite").string() +
                                           " \"SELECT key, source FROM usage\" 2>&1");
  EXPECT_EQ(sql.out, "gwb:" + *id + "|gateway\n");

  // The key's change is seen by the very next call.
  kf::call(s.port, "PUT", "/api/acp/keys/openai", R"({"value":"sk-test-changed-0000"})", "ui");
  auto again = kf::request(gw.g, "GET", "/openai/v1/models", "127.0.0.1", {{"authorization", "Bearer " + gw.token}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
  seen = gw.stub.seen();
  EXPECT_EQ(kf::str(kf::member(seen.back(), "headers"), "authorization"), "Bearer sk-test-changed-0000");
}

TEST(GatewayProxyOnKivd, RefusesInTheAddressedProvidersForm) {
  Gateway gw;
  ASSERT_TRUE(gw.s->healthy);
  const kf::Served& s = *gw.s;
  const kf::Fields auth = {{"authorization", "Bearer " + gw.token}};
  struct Case {
    const char* method;
    const char* path;
    kf::Fields headers;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/anthropic/v1/messages", auth, 403,
       R"({"type":"error","error":{"type":"permission_error","message":"this token is for openai, not anthropic"}})"},
      {"POST", "/openai/v1/chat/completions", {}, 401,
       R"({"error":{"message":"no Rez gateway token: send the kgw_ token Rez gave this agent as its API key","type":"authentication_error","code":"authentication_error"}})"},
      {"POST", "/openai/v1/chat/completions", {{"authorization", "Bearer kgw_" + std::string(48, '0')}}, 401,
       R"({"error":{"message":"this Rez gateway token is not valid: it was revoked, rotated at the end of its session, or never issued","type":"authentication_error","code":"authentication_error"}})"},
      {"GET", "/openai/v1/files", auth, 403,
       R"({"error":{"message":"Rez's gateway passes model calls only; GET /v1/files is not one","type":"permission_error","code":"permission_error"}})"},
  };
  for (const auto& c : cases) {
    auto a = kf::request(gw.g, c.method, c.path, "127.0.0.1", c.headers, c.method == std::string("POST") ? "{}" : "",
                         "application/json");
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.path;
    EXPECT_EQ(a->body, c.body) << c.path;
  }
  const std::size_t logged = kf::member(kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/log").json(), "requests")
                                 .as_array()
                                 .size();
  EXPECT_EQ(logged, 4u);
  const std::string big = kf::head_only(gw.g, "POST /openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "authorization: Bearer " + gw.token +
                                           "\r\ncontent-type: application/json\r\ncontent-length: 67108865\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << big;
  EXPECT_NE(big.find(R"x("message":"the request body is larger than Rez's gateway passes (64 MB)")x"), std::string::npos)
      << big;
  EXPECT_EQ(kf::member(kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/log").json(), "requests").as_array().size(),
            logged);

  rez::testing::write_file(s.home.config() / "rez-zevireru/spend-caps.json", R"({"dailyUsd":0})");
  auto capped = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1", auth,
                            R"({"model":"m1","messages":[]})", "application/json");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->status, 429u) << capped->body;
  EXPECT_EQ(kf::str(kf::member(capped->json(), "error"), "type"), "rate_limit_error");
  EXPECT_TRUE(kf::str(kf::member(capped->json(), "error"), "message").ends_with("; the owner can raise it in Settings > Spend"))
      << capped->body;
  EXPECT_TRUE(gw.stub.seen().empty());
  std::remove((s.home.config() / "rez-zevireru/spend-caps.json").c_str());

  // The provider gone: 502, without its address.
  gw.stub.child.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto down = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1", auth,
                          R"({"model":"m1","messages":[]})", "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 502u) << down->body;
  const std::string message = kf::str(kf::member(down->json(), "error"), "message");
  EXPECT_TRUE(message.starts_with("OpenAI did not answer: ")) << message;
  EXPECT_EQ(message.find("127.0.0.1:" + gw.stub.port), std::string::npos) << message;
  EXPECT_EQ(message.find(gw.stub.port), std::string::npos) << message;
  EXPECT_EQ(kf::str(kf::member(down->json(), "error"), "type"), "api_error");
}

}  // namespace

namespace {

// The newest log record of a request id, waiting for it at most 5 s.
json::Value call_of(const kf::Served& s, const std::string& id) {
  const json::Value log = s.poll("/api/gateway/log?limit=10", [&](const json::Value& v) {
    for (const auto& r : kf::member(v, "requests").as_array())
      if (kf::str(r, "id") == id) return true;
    return false;
  });
  for (const auto& r : kf::member(log, "requests").as_array())
    if (kf::str(r, "id") == id) return r;
  return json::Value(nullptr);
}

std::string request_id_in(const std::string& answer) {
  const auto at = answer.find("x-rez-gateway-request: ");
  return at == std::string::npos ? std::string() : answer.substr(at + 23, 16);
}

TEST(GatewayProxyOnKivd, ACallEndsOnceWhenTheAgentHangsUpOrTheProviderBreaksOff) {
  Gateway gw;
  ASSERT_TRUE(gw.s->healthy);
  const kf::Served& s = *gw.s;
  const std::string body = R"({"model":"m1","stream":true,"messages":[]})";
  auto head = [&](const char* mode) {
    return "POST /openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " + gw.token +
           "\r\nx-stub: " + mode + "\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  // The agent sends a call on a socket of its own, reads until `until`
  // (or `wait` passes with nothing), and hangs up.
  auto read_until_hang_up = [&](const char* mode, std::string_view until, int wait) {
    std::string seen;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gw.g);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string h = head(mode);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(h.size())) {
      timeval tv{wait, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      while (seen.find(until) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return seen;
  };

  // The agent reads the first event and hangs up.
  const std::string seen = read_until_hang_up("slow", "data: ", 10);
  const std::string gone_id = request_id_in(seen);
  ASSERT_EQ(gone_id.size(), 16u) << seen;
  const json::Value gone = call_of(s, gone_id);
  EXPECT_EQ(kf::str(gone, "error"), "the client closed the connection before the end") << json::write(gone);

  // An agent that hangs up while the provider has sent its head but no
  // event yet (the stub holds its first event back for 3 s) is a call ended
  // by the client: the provider's call stops there, nothing is booked.
  const std::string early = read_until_hang_up("late", "data: ", 1);
  EXPECT_EQ(early.find("data: "), std::string::npos) << early;
  std::string early_id;
  const json::Value all = s.poll("/api/gateway/log?limit=10", [&](const json::Value& v) {
    for (const auto& r : kf::member(v, "requests").as_array())
      if (kf::str(r, "error") == "the client closed the connection before the end" && kf::str(r, "id") != gone_id)
        return true;
    return false;
  });
  for (const auto& r : kf::member(all, "requests").as_array())
    if (kf::str(r, "id") != gone_id && kf::str(r, "path") == "/openai/v1/chat/completions" && early_id.empty()) {
      early_id = kf::str(r, "id");
      EXPECT_EQ(kf::str(r, "error"), "the client closed the connection before the end") << json::write(r);
      const bool* metered = kf::member(r, "metered").get_bool();
      EXPECT_TRUE(metered && !*metered) << json::write(r);
    }
  ASSERT_FALSE(early_id.empty()) << json::write(all);

  // The provider resets the connection half way: the agent's answer breaks
  // off without its end, the record says why and keeps what was counted.
  const std::string broken = kf::head_only(gw.g, head("reset"));
  EXPECT_TRUE(broken.starts_with("HTTP/1.1 200")) << broken;
  EXPECT_FALSE(broken.ends_with("0\r\n\r\n")) << broken;
  const json::Value cut = call_of(s, request_id_in(broken));
  EXPECT_EQ(kf::num(cut, "status"), 200);
  EXPECT_FALSE(kf::str(cut, "error").empty()) << json::write(cut);
  EXPECT_EQ(kf::str(cut, "error").find(gw.stub.port), std::string::npos) << json::write(cut);
  EXPECT_EQ(kf::num(cut, "input"), 0);

  // Each call is in the log once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::size_t records = 0;
  const json::Value log = kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/log").json();
  for (const auto& r : kf::member(log, "requests").as_array())
    if (kf::str(r, "id") == gone_id || kf::str(r, "id") == early_id) ++records;
  EXPECT_EQ(records, 2u) << json::write(log);
}

}  // namespace

namespace {

// The sockets of process `pid` connected to `port` on this machine, each as
// whether it closes on exec.
std::vector<bool> sockets_to(pid_t pid, const std::string& port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(std::stoul(port)));
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(rez::testing::read_file(proc + table));
    std::string line;
    std::getline(lines, line);  // the titles
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (remote.ends_with(hex) && inode != "0") inodes.insert("socket:[" + inode + "]");
    }
  }
  std::vector<bool> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!inodes.contains(fs::read_symlink(it->path(), ec).string())) continue;
    const std::string info = rez::testing::read_file(proc + "/fdinfo/" + it->path().filename().string());
    const auto at = info.find("flags:");
    out.push_back(at != std::string::npos && (std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) != 0);
  }
  return out;
}

// The entries of a folder (a process's descriptors or threads) that `keep`
// takes; every one without it.
std::size_t entries_in(const std::string& folder, const std::function<bool(const fs::path&)>& keep = {}) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!keep || keep(it->path())) ++n;
  return n;
}

std::size_t sockets_of(pid_t pid) {
  return entries_in("/proc/" + std::to_string(pid) + "/fd", [](const fs::path& fd) {
    std::error_code ec;
    return fs::read_symlink(fd, ec).string().starts_with("socket:");
  });
}

// An upstream whose answers close their connections (an event stream that
// ends with it) has none left for the next call: that call's connection is
// opened while its checks run. Each such connection carries the call's
// request; a call the checks refuse (the caps, no key) sends nothing and
// closes it; a provider gone fails the call as ever and leaves no
// descriptor; an upstream that keeps its connection gets none ahead; and
// every connection to the upstream, opened ahead or not, closes on exec.
TEST(GatewayProxyOnKivd, OpensAClosingUpstreamsNextConnectionAheadAndUsesOrClosesIt) {
  Gateway gw;
  ASSERT_TRUE(gw.s->healthy);
  ASSERT_TRUE(gw.token.starts_with("kgw_"));
  const kf::Served& s = *gw.s;
  const pid_t kivd = s.k.pid();
  const kf::Fields auth = {{"authorization", "Bearer " + gw.token}};
  const std::string body = R"({"model":"m1","stream":true,"messages":[]})";
  auto stream = [&](unsigned status, kf::Fields fields) {
    auto a = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1", fields, body, "application/json");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, status) << a->body;
    if (status == 200) EXPECT_TRUE(a->body.ends_with("data: [DONE]\n\n")) << a->body;
  };
  // A stream whose provider holds it 3 s after its head: meanwhile the
  // service holds one connection to the provider, closing on exec.
  auto held = [&](const char* road) {
    kf::Fields late = auth;
    late.emplace_back("x-stub", "late");
    std::thread call([&] { stream(200, late); });
    std::vector<bool> open;
    for (int i = 0; i < 40 && open.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open = sockets_to(kivd, gw.stub.port);
    }
    EXPECT_EQ(open, std::vector<bool>{true}) << road;
    call.join();
  };

  held("libcurl's own connection");
  for (int i = 0; i < 3; ++i) stream(200, auth);
  EXPECT_EQ(gw.stub.seen().size(), 4u);
  // The first call's connection was a new one, the next three the ones
  // opened ahead: four connections, one request each, none left unused.
  EXPECT_EQ(gw.stub.connections_after(4), (std::vector<int>{1, 1, 1, 1}));

  const fs::path caps = s.home.config() / "rez-zevireru/spend-caps.json";
  struct Refusal {
    const char* what;
    std::function<void()> set, clear;
    unsigned status;
  };
  const Refusal refusals[] = {
      {"the caps", [&] { rez::testing::write_file(caps, R"({"dailyUsd":0})"); }, [&] { fs::remove(caps); }, 429},
      {"no key", [&] { (void)kf::call(s.port, "DELETE", "/api/acp/keys/openai", "", "ui"); },
       [&] { (void)kf::call(s.port, "PUT", "/api/acp/keys/openai", R"({"value":"sk-test-0123456789abcdef"})", "ui"); },
       412},
  };
  std::vector<int> ended = {1, 1, 1, 1};
  for (const auto& r : refusals) {
    r.set();
    for (int i = 0; i < 2; ++i) stream(r.status, auth);
    r.clear();
    ended.insert(ended.end(), {0, 0});
    EXPECT_EQ(gw.stub.seen().size(), 4u) << "a call refused by " << r.what << " reached the provider";
    EXPECT_EQ(gw.stub.connections_after(ended.size()), ended)
        << "a connection of a call refused by " << r.what << " was left open or carried a request";
  }

  held("a connection opened ahead");
  ended.push_back(1);
  EXPECT_EQ(gw.stub.connections_after(ended.size()), ended);

  // A whole answer on a kept connection: the call after it reuses that
  // connection, and opens none ahead.
  for (int i = 0; i < 2; ++i) {
    auto a = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1",
                         {{"authorization", "Bearer " + gw.token}, {"x-stub", "whole"}}, R"({"model":"m1","messages":[]})",
                         "application/json");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u) << a->body;
  }
  EXPECT_EQ(gw.stub.seen().size(), 7u);
  EXPECT_EQ(gw.stub.connections_after(ended.size()), ended) << "a connection was opened ahead of a kept one";
  EXPECT_EQ(sockets_to(kivd, gw.stub.port), std::vector<bool>{true});

  // After a closing answer the provider goes away: each connection opened
  // ahead is refused, the call fails as any call to a provider gone, and
  // none of them stays open.
  stream(200, auth);
  gw.stub.child.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t before = sockets_of(kivd);
  for (int i = 0; i < 6; ++i) {
    auto down = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1", auth, body, "application/json");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 502u) << down->body;
    EXPECT_TRUE(kf::str(kf::member(down->json(), "error"), "message").starts_with("OpenAI did not answer: "))
        << down->body;
  }
  std::size_t after = 0;
  for (int i = 0; i < 50 && (after = sockets_of(kivd)) > before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(after, before + 2) << "six calls to a provider gone";
}

}  // namespace

namespace {

// What keeps the gateway to this machine and the key to its provider: a
// request naming another host is refused before anything else; a provider
// on loopback is never reached through a proxy; a 3xx of the provider goes
// back to the agent as it came, never followed; a keyed
// upstream in plain http on another machine gets no call (the key would
// travel unencrypted); and the log's times are RFC 3339 with whole
// milliseconds at most.
TEST(GatewayProxyOnKivd, StaysOnThisMachineAndFollowsNoRedirect) {
  // 192.0.2.1 is a documentation address: nothing answers there.
  // A proxy in the environment that nothing answers: a provider on this
  // machine is met directly all the same.
  Gateway gw(std::map<std::string, std::string>{{"REZ_GATEWAY_UPSTREAM_ANTHROPIC", "http://192.0.2.1:9"},
                                                {"HTTP_PROXY", "http://127.0.0.1:9"},
                                                {"http_proxy", "http://127.0.0.1:9"},
                                                {"NO_PROXY", ""},
                                                {"no_proxy", ""}});
  ASSERT_TRUE(gw.s->healthy);
  const kf::Served& s = *gw.s;
  const kf::Fields auth = {{"authorization", "Bearer " + gw.token}};

  auto other_host = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "evil.example", auth,
                                R"({"model":"m1","messages":[]})", "application/json");
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->status, 403u) << other_host->body;
  EXPECT_NE(other_host->body.find("forbidden"), std::string::npos) << other_host->body;
  EXPECT_TRUE(gw.stub.seen().empty());

  kf::Fields redirect = auth;
  redirect.emplace_back("x-stub", "redirect");
  auto moved = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1", redirect,
                           R"({"model":"m1","messages":[]})", "application/json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302u) << moved->body;
  EXPECT_EQ(moved->header("location").value_or(""), "http://127.0.0.1:" + gw.stub.port + "/v1/elsewhere");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto seen = gw.stub.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(kf::str(seen[0], "path"), "/v1/chat/completions");

  ASSERT_EQ(kf::call(s.port, "PUT", "/api/acp/keys/anthropic", R"({"value":"sk-ant-0123456789abcdef"})", "ui")->status,
            200u);
  auto routed = kf::call(s.port, "POST", "/api/acp/route", R"({"provider":"anthropic","meta":{"session":"s3"}})", "ui");
  ASSERT_TRUE(routed);
  const std::string anthropic = kf::str(routed->json(), "key");
  ASSERT_TRUE(anthropic.starts_with("kgw_")) << routed->body;
  auto plain = kf::request(gw.g, "POST", "/anthropic/v1/messages", "127.0.0.1", {{"x-api-key", anthropic}},
                           R"({"model":"claude-x","max_tokens":8,"messages":[]})", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 412u) << plain->body;
  EXPECT_NE(plain->body.find("plain http to another machine"), std::string::npos) << plain->body;
  EXPECT_EQ(plain->body.find("sk-ant-"), std::string::npos) << plain->body;

  const auto log = kf::member(kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/log").json(), "requests");
  ASSERT_FALSE(log.as_array().empty());
  const std::string rfc3339(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3})?Z$)");
  for (const auto& row : log.as_array())
    EXPECT_TRUE(rez::testing::matches(kf::str(row, "at"), rfc3339)) << kf::str(row, "at");
}

TEST(GatewayRezdev, MetersAnswersAndFindsModelsAndTokens) {
  const std::string rezdev = (rez::testing::bin_dir() / "rezdev").string();
  struct Case {
    const char* args;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"gateway meter text/event-stream",
       "data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5,\"prompt_tokens_details\":{\"cached_tokens\":2}}}"
       "\n\ndata: [DONE]\n",
       R"({"stream":true,"bytes":117,"model":null,"input":10,"output":5,"cacheRead":2,"cacheWrite":0,"costUsd":null})"},
      {"gateway model /v1/chat/completions", R"({"model":"m1"})", R"("m1")"},
      {"gateway model /v1beta/models/gemini-2:generateContent", "", R"("gemini-2")"},
      {"gateway token", R"({"headers":{"Authorization":"Bearer kgw_x"},"query":""})", R"("kgw_x")"},
      {"gateway token", R"({"headers":{},"query":"alt=sse"})", "null"},
  };
  for (const auto& c : cases) {
    auto ran = rez::testing::run_shell(rezdev + " " + c.args, c.input);
    EXPECT_EQ(ran.code, 0) << c.args << ran.err;
    EXPECT_EQ(ran.out, std::string(c.want) + "\n") << c.args;
  }
}

// Calls one after another while the spend ledger is locked by another
// process: each answer still comes at once, the bookings wait their turn
// without holding a call's thread each (the calls keep to a thread or
// two), and once the ledger is free every call is booked and logged once.
TEST(GatewayProxyOnKivd, BookingsWaitingForTheLedgerHoldNoCallThreads) {
  Gateway gw;
  ASSERT_TRUE(gw.s->healthy);
  ASSERT_TRUE(gw.token.starts_with("kgw_"));
  const kf::Served& s = *gw.s;
  const std::string proc = "/proc/" + std::to_string(s.k.pid());
  const kf::Fields auth = {{"authorization", "Bearer " + gw.token}, {"x-stub", "whole"}};
  const std::string body = R"({"model":"m1","messages":[]})";
  auto call = [&] { return kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1", auth, body, "application/json"); };
  const fs::path ledger = s.home.config() / "rez-zevireru/spend.sqlite";
  auto booked = [&] {
    auto n = rez::testing::run_shell("sqlite3 " + ledger.string() + " \"SELECT COUNT(*) FROM usage WHERE key LIKE 'gwb:%'\"");
    return std::atoi(n.out.c_str());
  };
  auto warm = call();  // the ledger is made by the first booking
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200u) << warm->body;
  for (int i = 0; i < 100 && booked() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(booked(), 1);

  // Another process holds the ledger's write lock until the calls are made.
  FILE* holder = ::popen(("sqlite3 " + ledger.string()).c_str(), "w");
  ASSERT_TRUE(holder);
  std::fputs("BEGIN EXCLUSIVE;\n", holder);
  std::fflush(holder);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  constexpr int kCalls = 30;
  for (int i = 0; i < kCalls; ++i) {
    auto a = call();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u) << a->body;
  }
  auto call_threads = [&] {
    return entries_in(proc + "/task", [](const fs::path& t) {
      std::ifstream in(t / "comm");
      std::string name;
      std::getline(in, name);
      return name == "gateway-call";
    });
  };
  // A call's thread is kept two seconds for the next call, and a call that
  // comes while the last one's thread is still on its way back gets another
  // (on a loaded machine, now and then a third): a few at most.
  EXPECT_LT(call_threads(), static_cast<std::size_t>(kCalls / 3)) << "threads held by calls whose bookings wait";
  // Idle, they end; a thread held by a booking that waits would stay.
  std::size_t left = call_threads();
  for (int i = 0; i < 60 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = call_threads();
  }
  EXPECT_EQ(left, 0u) << "threads held by calls whose bookings wait";
  EXPECT_EQ(booked(), 1) << "the ledger was not held";
  std::fputs("COMMIT;\n", holder);
  ::pclose(holder);

  int rows = 0;
  for (int i = 0; i < 200 && (rows = booked()) < kCalls + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rows, kCalls + 1);
  const json::Value log = kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/log?limit=500").json();
  std::size_t metered = 0;
  for (const auto& r : kf::member(log, "requests").as_array())
    if (json::write(kf::member(r, "metered")) == "true") ++metered;
  EXPECT_EQ(metered, static_cast<std::size_t>(kCalls + 1));
}

// 64 streamed calls at once: a quarter of the agents hang up half way, the
// provider resets another quarter. Every call leaves one record and at most
// one booking, the service answers its health throughout, and what the
// calls held (threads, descriptors) is given back.
TEST(GatewayProxyOnKivd, ManyCallsAtOnceEndOnceAndLeaveNothingBehind) {
  Gateway gw;
  ASSERT_TRUE(gw.s->healthy);
  ASSERT_TRUE(gw.token.starts_with("kgw_"));
  const kf::Served& s = *gw.s;
  const std::string proc = "/proc/" + std::to_string(s.k.pid());
  // One whole call first: what stays for the next calls (the ledger's kept
  // connection, the HTTP client's set-up) is there before the count.
  const std::string body = R"({"model":"m1","stream":true,"messages":[]})";
  auto warm = kf::request(gw.g, "POST", "/openai/v1/chat/completions", "127.0.0.1",
                          {{"authorization", "Bearer " + gw.token}}, body, "application/json");
  ASSERT_TRUE(warm);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t fds_before = entries_in(proc + "/fd");
  const std::size_t threads_before = entries_in(proc + "/task");

  std::atomic<bool> done{false};
  std::atomic<int> health_failures{0}, health_checks{0};
  std::thread health([&] {
    while (!done) {
      auto h = kf::call_as(s.port, kf::kToken, "GET", "/api/health");
      ++health_checks;
      if (h.status != 200) ++health_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::string> ids(64);
  std::vector<std::thread> agents;
  for (int i = 0; i < 64; ++i)
    agents.emplace_back([&, i] {
      const char* mode = i % 4 == 2 ? "reset" : "slow";
      const std::string head = "POST /openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " +
                               gw.token + "\r\nx-stub: " + mode + "\r\nconnection: close\r\ncontent-type: application/json\r\n"
                               "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(gw.g);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::string seen;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          seen.append(buf, static_cast<std::size_t>(n));
          if (i % 4 == 1 && seen.find("data: ") != std::string::npos) break;  // this agent hangs up
        }
      }
      ::close(fd);
      ids[static_cast<std::size_t>(i)] = request_id_in(seen);
    });
  for (auto& t : agents) t.join();
  done = true;
  health.join();
  EXPECT_EQ(health_failures.load(), 0) << "of " << health_checks.load();

  // One record per call, once they have all ended.
  std::map<std::string, int> records;
  std::size_t metered = 0;
  for (int round = 0; round < 100; ++round) {
    records.clear();
    metered = 0;
    const json::Value log = kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/log?limit=500").json();
    for (const auto& r : kf::member(log, "requests").as_array()) {
      ++records[kf::str(r, "id")];
      if (json::write(kf::member(r, "metered")) == "true") ++metered;
    }
    bool all = true;
    for (const auto& id : ids) all = all && records.contains(id);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(records[id], 1) << id;
  }
  const auto rows = rez::testing::run_shell("sqlite3 " + (s.home.config() / "rez-zevireru/spend.sqlite").string() +
                                            " \"SELECT COUNT(*), COUNT(DISTINCT key) FROM usage WHERE key LIKE 'gwb:%'\"");
  EXPECT_EQ(rows.out, std::to_string(metered) + "|" + std::to_string(metered) + "\n");

  // Idle pool threads leave after a while; descriptors go with their calls.
  std::size_t threads_after = 0, fds_after = 0;
  for (int round = 0; round < 300; ++round) {
    threads_after = entries_in(proc + "/task");
    fds_after = entries_in(proc + "/fd");
    if (threads_after <= threads_before + 2 && fds_after <= fds_before + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(threads_after, threads_before + 2);
  std::string open_fds;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    open_fds += fs::read_symlink(it->path(), ec).string() + "\n";
  EXPECT_LE(fds_after, fds_before + 2) << open_fds;
}

}  // namespace

namespace {

std::size_t gateway_proxy_rss_kb(pid_t pid) {
  std::istringstream in(rez::testing::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// A made-up token of the right shape is refused from the head alone: the
// answer comes before a byte of the body is sent, and 64 such callers that
// go on sending 60 MB bodies leave the service's resident size where it was.
TEST(GatewayProxyOnKivd, AMadeUpTokenIsRefusedBeforeItsBody) {
  Gateway gw;
  ASSERT_TRUE(gw.s->healthy);
  const pid_t pid = gw.s->k.pid();
  const std::size_t idle_kb = gateway_proxy_rss_kb(pid);
  constexpr std::size_t kBody = std::size_t{60} << 20;
  constexpr int kCallers = 64;
  std::vector<int> fds;
  for (int i = 0; i < kCallers; ++i) {
    char made_up[64];
    std::snprintf(made_up, sizeof made_up, "kgw_%048x", 0x5eed00 + i);
    const std::string head = "POST /openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " +
                             std::string(made_up) + "\r\ncontent-type: application/json\r\ncontent-length: " +
                             std::to_string(kBody) + "\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gw.g);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size())) << i;
    fds.push_back(fd);
  }
  for (int i = 0; i < kCallers; ++i) {
    timeval tv{5, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string seen;
    char buf[4096];
    for (ssize_t n; seen.find("\r\n\r\n") == std::string::npos && (n = ::recv(fds[i], buf, sizeof buf, 0)) > 0;)
      seen.append(buf, static_cast<std::size_t>(n));
    ASSERT_TRUE(seen.starts_with("HTTP/1.1 401")) << "caller " << i << ": " << seen;
  }
  // Past its answer the service reads a little of each body and closes:
  // no caller gets its 60 MB in.
  std::vector<std::size_t> sent(kCallers, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kCallers; ++i)
    senders.emplace_back([&, i] {
      timeval tv{10, 0};
      ::setsockopt(fds[i], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      const std::string chunk(std::size_t{1} << 20, 'x');
      while (sent[i] < kBody) {
        const ssize_t n = ::send(fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent[i] += static_cast<std::size_t>(n);
      }
    });
  for (auto& t : senders) t.join();
  const std::size_t after_kb = gateway_proxy_rss_kb(pid);
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < kCallers; ++i) EXPECT_LT(sent[i], kBody) << "caller " << i;
#if !defined(REZ_ADDRESS_SANITIZER)
  EXPECT_LT(after_kb, idle_kb + 64 * 1024) << "idle " << idle_kb << " kB";
#endif
  (void)after_kb;
  (void)idle_kb;
  // Each refusal is in the call log, without a grant.
  const json::Value log = kf::call_as(gw.s->port, kf::kToken, "GET", "/api/gateway/log?limit=500").json();
  std::size_t refused = 0;
  for (const auto& r : kf::member(log, "requests").as_array())
    if (kf::num(r, "status") == 401 && !kf::str(r, "token").starts_with("gt_")) ++refused;
  EXPECT_GE(refused, static_cast<std::size_t>(kCallers));
}

}  // namespace

// The control plane as a caller meets it: the real kivd binary started as a
// child with its own HOME, XDG and data folders, on port 0, spoken to over
// real HTTP with the machine token it stored.
#include <fcntl.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "net/http2/test_client.hpp"

extern char** environ;

namespace {

using namespace rez;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply_control_plane_e2e {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

// One HTTP/1.1 request on a fresh connection. host empty: 127.0.0.1:port.
Reply_control_plane_e2e send(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = "", std::string host = "") {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  bhttp::write(s, req, ec);  // an early answer may cut the upload short
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);  // a HEAD answer names a length but has no body
  bhttp::read(s, buf, parser);
  auto res = parser.release();
  Reply_control_plane_e2e r;
  r.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

std::string hmac_hex(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// kivd on port 0 in folders of its own; stopped with Ctrl-C at the end.
class Kivd {
 public:
  Kivd() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"REZ_DATA_DIR", "REZ_PROJECTS_DIR", "REZ_API_PORT", "REZ_REMOTE_PORT", "MACHINE_TOKEN",
                             "REZ_SSH_ASKPASS_URL", "REZ_SSH_ASKPASS_NONCE"})
      env.erase(drop);
    env["HOME"] = (dir_ / "home").string();
    env["XDG_CONFIG_HOME"] = config().string();
    env["XDG_DATA_HOME"] = (dir_ / "home/.local/share").string();
    env["XDG_STATE_HOME"] = (dir_ / "home/.local/state").string();
    env["REZ_LOG_DIR"] = (dir_ / "logs").string();
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = (rez::testing::bin_dir() / "kivd").string();
    std::vector<std::string> args = {exe, "--data-dir", (dir_ / "data").string(), "--root", (dir_ / "root").string(),
                                     "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    err_ = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Kivd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  fs::path config() const { return dir_ / "home/.config"; }
  // The machine token as start-up stored it; empty when there is none.
  std::string token() const {
    auto doc = json::parse(rez::testing::read_file(config() / "rez-zevireru/secrets.json"));
    if (!doc || !doc->find("MACHINE_TOKEN") || !doc->find("MACHINE_TOKEN")->is_string()) return "";
    return doc->find("MACHINE_TOKEN")->as_string();
  }
  std::string err() const { return rez::testing::read_file(err_); }
  // Why the last health probe got no answer.
  const std::string& last_probe() const { return last_probe_; }

  // The port from kivd.json once the health route answers; 0 on time-out.
  std::uint16_t wait_ready() {
    for (int i = 0; i < 2000; ++i) {
      auto text = rez::testing::read_file(dir_ / "data/kivd.json");
      if (auto v = json::parse(text); v && v->find("port")) {
        auto port = static_cast<std::uint16_t>(v->find("port")->as_uint());
        try {
          if (send(port, "GET", "/api/health").status == 200) return port;
        } catch (const boost::system::system_error& e) {
          last_probe_ = e.what();  // not answering yet
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

 private:
  std::string last_probe_;
  rez::testing::TempDir dir_;
  fs::path err_;
  pid_t pid_ = -1;
};

constexpr const char* kAllowedHeaders =
    "content-type,authorization,range,x-rez-token,x-rez-client,x-rez-agent,x-rez-view,if-none-match";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

TEST(ControlPlaneOverHttp, EveryRequestMeetsTheLayersInOrder) {
  Kivd k;
  const std::uint16_t port = k.wait_ready();
  ASSERT_NE(port, 0) << k.err() << k.last_probe();

  // The machine token as start-up stored it: 64 hex digits in an owner-only
  // file in an owner-only folder.
  const fs::path secrets = k.config() / "rez-zevireru/secrets.json";
  struct stat fst {}, dst {};
  ASSERT_EQ(::stat(secrets.c_str(), &fst), 0) << k.err();
  ASSERT_EQ(::stat(secrets.parent_path().c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  const std::string T = k.token();
  ASSERT_EQ(T.size(), 64u) << rez::testing::read_file(secrets);
  EXPECT_EQ(T.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(k.err().find(T), std::string::npos) << "the token is never shown";
  const Headers with_token = {{"x-rez-token", T}};

  // A preflight from a foreign page is answered before the gate.
  auto pre = send(port, "OPTIONS", "/api/projects",
                  {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"},
                   {"access-control-request-headers", "x-rez-token"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
  EXPECT_EQ(pre.header("access-control-allow-headers"), kAllowedHeaders);
  EXPECT_EQ(pre.header("access-control-max-age"), "600");
  EXPECT_FALSE(pre.has("access-control-allow-origin"));
  EXPECT_FALSE(pre.has("access-control-allow-credentials"));
  EXPECT_EQ(pre.header("vary"), kVary);

  // A state-changing request from a foreign page is refused, even with the
  // token; a read from one is not; the page of this very host may write.
  auto evil = send(port, "POST", "/api/projects", {{"origin", "http://evil.example"}, {"x-rez-token", T}}, "{}");
  EXPECT_EQ(evil.status, 403u);
  EXPECT_EQ(evil.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(evil.body, "cross-origin mutation refused");
  auto read = send(port, "GET", "/api/projects/p1/feedback", {{"origin", "http://evil.example"}, {"x-rez-token", T}});
  EXPECT_EQ(read.status, 501u);
  EXPECT_FALSE(read.has("access-control-allow-origin"));
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  auto mine = send(port, "POST", "/api/projects/p1/checks", {{"origin", own}, {"x-rez-token", T}}, "{}");
  EXPECT_EQ(mine.status, 501u);
  EXPECT_EQ(mine.header("access-control-allow-origin"), own);
  EXPECT_EQ(mine.header("access-control-expose-headers"), "etag");
  EXPECT_EQ(mine.header("vary"), kVary);

  // The public Ask routes stand outside the shared layers: any origin, no
  // credential, their own CORS.
  auto ask = send(port, "POST", "/api/public/ask/s1", {{"origin", "http://evil.example"}, {"content-type", "application/json"}}, "{\"q\":\"hi\"}");
  EXPECT_EQ(ask.status, 404u);
  EXPECT_EQ(ask.header("access-control-allow-origin"), "*");
  auto ask_pre = send(port, "OPTIONS", "/api/public/ask/s1",
                      {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(ask_pre.status, 200u);
  EXPECT_EQ(ask_pre.header("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(ask_pre.header("access-control-allow-headers"), "content-type,authorization");
  EXPECT_FALSE(ask_pre.has("access-control-max-age"));

  // Credentials: none, the token's forms, the doubled prefix.
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    unsigned status;
    const char* body;  // nullptr: not compared
  } cases[] = {
      {"GET", "/api/projects", {}, 401, R"({"error":"authentication required"})"},
      {"GET", "/api/nothing/here", {}, 401, R"({"error":"authentication required"})"},
      {"HEAD", "/api/health", {}, 401, ""},
      {"GET", "/api/projects/p1/feedback", {{"x-rez-token", T}}, 501, nullptr},
      {"GET", "/api/projects/p1/feedback", {{"authorization", "Bearer " + T}}, 501, nullptr},
      {"GET", "/api/projects/p1/feedback", {{"authorization", "bearer   " + T + " "}}, 501, nullptr},
      {"GET", "/api/projects", {{"authorization", "Basic " + T}}, 401, R"({"error":"authentication required"})"},
      {"GET", "/api/projects", {{"x-rez-token", T + "x"}}, 401, nullptr},
      {"GET", "/api/nothing/here", {{"x-rez-token", T}}, 404, ""},
      // No agent grants and no remote grants exist yet: their tokens end the
      // request, even beside the machine token.
      {"GET", "/api/projects", {{"x-rez-token", "rzag_abc"}, {"authorization", "Bearer " + T}}, 401, nullptr},
      {"GET", "/api/projects", {{"x-rez-token", "rzra_abc"}, {"authorization", "Bearer " + T}}, 401, nullptr},
      // The owner on a super-admin route still needs a super-admin sign-in.
      {"GET",
       "/api/builder/admin/templates",
       {{"x-rez-token", T}},
       403,
       R"({"error":"Sign in with a super-admin account to manage templates and Ruz Irazuzaru (nobody is signed in )"
       R"(on this machine).","code":"super_admin_only"})"},
      {"POST", "/api/automations/a1/hook", {}, 404, R"({"error":"no such webhook","code":"not_found"})"},  // the hook is public
      {"GET",
       "/api/api/projects",
       {},
       404,
       R"({"error":"/api/api/projects is not a route: the REZ_API variable already ends in /api. Call )"
       R"($REZ_API/projects (for example $REZ_API/projects/<id>/briefing), or http://127.0.0.1:<port>/api/projects )"
       R"(without the variable.","code":"doubled_api_prefix"})"},
  };
  for (const auto& c : cases) {
    auto r = send(port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << ::testing::PrintToString(c.headers);
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
  auto health = send(port, "GET", "/api/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("content-type"), "application/json");
  auto hv = json::parse(health.body);
  ASSERT_TRUE(hv);
  EXPECT_EQ(*hv->find("service"), json::Value("rez-platform"));

  // A known path with another method.
  auto wrong = send(port, "PUT", "/api/projects/p1/features", with_token, "{}");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD,POST");
  EXPECT_EQ(wrong.body, "");

  // A foreign Host is refused whatever the credential.
  auto rebound = send(port, "GET", "/api/health", with_token, "", "attacker.example:" + std::to_string(port));
  EXPECT_EQ(rebound.status, 403u);
  EXPECT_EQ(send(port, "GET", "/api/health", {}, "", "localhost:" + std::to_string(port)).status, 200u);
}

// Over HTTP/2 the request names its authority in :authority, and may send
// a Host field beside it: the loopback rule holds for both.
TEST(ControlPlaneOverHttp, Http2AuthorityMeetsTheLoopbackRule) {
  Kivd k;
  const std::uint16_t port = k.wait_ready();
  ASSERT_NE(port, 0) << k.err() << k.last_probe();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string foreign = "attacker.example:" + std::to_string(port);
  struct Case {
    std::string authority;  // empty: no :authority
    std::string host;       // empty: no host field
    int status;
  } cases[] = {
      {own, "", 200},
      {"localhost:" + std::to_string(port), own, 200},
      {foreign, "", 403},
      {foreign, own, 403},  // a loopback host beside a foreign :authority
      {own, foreign, 403},
      {"", own, 200},
  };
  http2::testing::Client c(port);
  for (const auto& cs : cases) {
    http2::testing::Fields f = {{":authority", cs.authority}};
    if (!cs.host.empty()) f.emplace_back("host", cs.host);
    auto id = c.request("GET", "/api/health", f);
    ASSERT_TRUE(c.wait_closed(id)) << cs.authority << " / " << cs.host;
    EXPECT_EQ(c.answers[id].status, cs.status) << cs.authority << " / " << cs.host;
    if (cs.status == 403) {
      EXPECT_EQ(c.answers[id].body, "this listener answers loopback host names only");
    }
  }
}

TEST(ControlPlaneOverHttp, BodyLimitsAreTheRoutesOwn) {
  Kivd k;
  const std::uint16_t port = k.wait_ready();
  ASSERT_NE(port, 0) << k.err() << k.last_probe();
  ASSERT_FALSE(k.token().empty());
  const Headers t = {{"x-rez-token", k.token()}};
  const std::string refused = "Failed to buffer the request body: length limit exceeded";

  struct Case {
    const char* method;
    const char* target;
    std::size_t bytes;
    unsigned status;
  } cases[] = {
      {"POST", "/api/automations/a1/hook", 300'000, 413},      // the one limit below the default
      {"POST", "/api/automations/a1/hook", 262'144, 404},  // the handler's own answer
      {"POST", "/api/projects/p1/checks", 300'000, 501},                  // the default takes it
      {"POST", "/api/projects/p1/checks", 2'097'152, 501},
      {"POST", "/api/projects", 3'000'000, 413},
      // A bigger route's own limit: the body is taken whole, then its reader
      // refuses what is not JSON.
      {"PUT", "/api/projects/p1/repo/file", 3'000'000, 415},
      {"PUT", "/api/projects/p1/repo/file", 5'048'577, 413},
  };
  for (const auto& c : cases) {
    auto r = send(port, c.method, c.target, t, std::string(c.bytes, 'x'));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.bytes;
    if (c.status == 413) {
      EXPECT_EQ(r.body, refused);
    }
  }
}

TEST(ControlPlaneOverHttp, SignedUrlsOpenGetsUntilFiveSecondsAfterTheirExpiry) {
  Kivd k;
  const std::uint16_t port = k.wait_ready();
  ASSERT_NE(port, 0) << k.err() << k.last_probe();
  const std::string T = k.token();
  ASSERT_FALSE(T.empty());
  const std::string path = "/api/projects/p1/export";
  auto signed_target = [&](std::int64_t exp, const std::string& exp_text, const std::string& key) {
    return path + "?exp=" + exp_text + "&sig=" + hmac_hex(key, path + "\n" + std::to_string(exp));
  };
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  struct Case {
    const char* why;
    std::string method;
    std::string target;
    unsigned status;
  } cases[] = {
      {"valid for a minute", "GET", signed_target(now + 60, std::to_string(now + 60), T), 404},
      {"written with a plus sign", "GET", signed_target(now + 60, "+" + std::to_string(now + 60), T), 404},
      {"expired 2 s ago, within the grace", "GET", signed_target(now - 2, std::to_string(now - 2), T), 404},
      {"expired 9 s ago", "GET", signed_target(now - 9, std::to_string(now - 9), T), 401},
      {"another key", "GET", signed_target(now + 60, std::to_string(now + 60), T + "x"), 401},
      {"another path", "GET", "/api/projects/p2/export?exp=" + std::to_string(now + 60) + "&sig=" +
                                  hmac_hex(T, path + "\n" + std::to_string(now + 60)), 401},
      {"beyond the lifetime cap", "GET", signed_target(now + 86'400, std::to_string(now + 86'400), T), 401},
      {"a write", "POST", signed_target(now + 60, std::to_string(now + 60), T), 401},
  };
  for (const auto& c : cases) {
    // 404: the gate let it through to the route, which knows no project p1.
    auto r = send(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.why;
  }
}

namespace {

// The raw bytes of a request on a fresh connection; the answer's status
// and body.
std::pair<unsigned, std::string> send_raw(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(s, asio::buffer(bytes));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  return {res.result_int(), res.body()};
}

}  // namespace

// Requests shaped so that the Host or Origin check would read one value
// and the service another: the checks read all of them.
TEST(ControlPlaneOverHttp, OddRequestsMeetTheHostAndOriginChecks) {
  Kivd k;
  const std::uint16_t port = k.wait_ready();
  ASSERT_NE(port, 0) << k.err();
  const std::string T = k.token();
  ASSERT_FALSE(T.empty());
  const std::string here = "127.0.0.1:" + std::to_string(port);
  const std::string loopback_only = "this listener answers loopback host names only";
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string body;
  } cases[] = {
      {"two Host fields", "GET /api/health HTTP/1.1\r\nHost: " + here + "\r\nHost: attacker.example\r\n\r\n", 400,
       "more than one Host field"},
      {"a foreign absolute-form target",
       "GET http://attacker.example/api/health HTTP/1.1\r\nHost: " + here + "\r\n\r\n", 403, loopback_only},
      {"a loopback absolute-form target", "GET http://" + here + "/api/health HTTP/1.1\r\nHost: " + here + "\r\n\r\n",
       200, ""},
      {"a loopback target with a foreign Host",
       "GET http://" + here + "/api/health HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403, loopback_only},
      {"two Origin fields on a mutation",
       "POST /api/projects HTTP/1.1\r\nHost: " + here + "\r\nx-rez-token: " + T + "\r\nOrigin: http://" + here +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       403, "cross-origin mutation refused"},
      {"two Origin fields on a read",
       "GET /api/projects/p1/feedback HTTP/1.1\r\nHost: " + here + "\r\nx-rez-token: " + T + "\r\nOrigin: http://" + here +
           "\r\nOrigin: http://evil.example\r\n\r\n",
       501, ""},
      {"two Origin fields on the public ask route",
       "POST /api/public/ask/s1 HTTP/1.1\r\nHost: " + here +
           "\r\nOrigin: http://a.example\r\nOrigin: http://b.example\r\nContent-Length: 2\r\n\r\n{}",
       415, ""},  // past the origin checks: the route's own body reader answers
  };
  for (const auto& c : cases) {
    auto [status, body] = send_raw(port, c.bytes);
    EXPECT_EQ(status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body) << c.name;
    }
  }
}

// The Anthropic client of a model scan against a loopback stub of the
// messages API, with the key stored in the vault (memory keychain).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/acp_gateway/adapters.hpp"
#include "ai/acp_gateway/keys.hpp"
#include "app_scan/model/model.hpp"
#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::model {
namespace {

constexpr const char* kStubReal = R"PY(
import http.server, json, os, sys
log, portfile = sys.argv[1], sys.argv[2]
# "statuses" beside the log: the answers still to give, one word a request
# (a status; "bare" for a 502 without a JSON body; "empty" for a 200 with no
# text); none left: the usual answer.
script = os.path.join(os.path.dirname(log), 'statuses')
def next_answer():
    try:
        words = open(script).read().split()
    except OSError:
        return ''
    if not words:
        return ''
    open(script, 'w').write(' '.join(words[1:]))
    return words[0]
class H(http.server.BaseHTTPRequestHandler):
    def send(self, status, out):
        self.send_response(status)
        self.send_header('content-type', 'application/json')
        self.send_header('content-length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('content-length', 0)))
        with open(log, 'a') as f:
            f.write(json.dumps({'path': self.path, 'key': self.headers.get('x-api-key'),
                                'version': self.headers.get('anthropic-version'),
                                'body': json.loads(body)}) + '\n')
        word = next_answer()
        if word == 'bare':
            return self.send(502, b'<html>bad gateway</html>')
        if word == 'empty':
            return self.send(200, json.dumps({'content': [], 'stop_reason': 'max_tokens',
                                              'usage': {'input_tokens': 3, 'output_tokens': 0}}).encode())
        if word:
            return self.send(int(word), json.dumps({'type': 'error', 'error': {'type': 'overloaded_error',
                                                                                'message': 'Overloaded'}}).encode())
        self.send(200, json.dumps({'content': [{'type': 'text', 'text': '```json\n{"ok":true}\n```'}],
                                   'usage': {'input_tokens': 11, 'output_tokens': 7,
                                             'cache_read_input_tokens': 2}}).encode())
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
open(portfile, 'w').write(str(s.server_address[1]))
s.serve_forever()
)PY";

struct StubReal {
  testing::TempDir t;
  std::string port;
  int pid = 0;
  StubReal() {
    testing::write_file(t / "stub.py", kStubReal);
    const auto r = testing::run_shell("python3 '" + (t / "stub.py").string() + "' '" + (t / "log").string() + "' '" +
                                      (t / "port").string() + "' >/dev/null 2>&1 & echo $!");
    pid = std::atoi(r.out.c_str());
    for (int i = 0; i < 500 && port.empty(); ++i) {
      port = testing::read_file(t / "port");
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StubReal() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(AnthropicClient, SendsWithTheVaultKeyAndRefusesAPlaceholder) {
  StubReal stub;
  ASSERT_FALSE(stub.port.empty());
  testing::TempDir home;
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv chain("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv base("REZ_ACP_ANTHROPIC_BASE", "http://127.0.0.1:" + stub.port);
  testing::ScopedEnv fake("REZ_APP_SCAN_MODEL", std::nullopt);
  const auto* p = acp_gateway::provider_preset("anthropic");
  ASSERT_TRUE(p);
  auto none = client_for_tier("sonnet-4.5", &anthropic_client);
  ASSERT_FALSE(none);
  ASSERT_TRUE(acp_gateway::store_key(*p, "sk-ant-test-0123456789abcdef"));
  auto m = client_for_tier("sonnet-4.5", &anthropic_client);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ((*m)->gateway(), "direct");
  auto a = (*m)->complete({"sys", "the prompt", "tour", 100});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->input_tokens, 13u);
  EXPECT_EQ(a->output_tokens, 7u);
  EXPECT_TRUE(extract_json(a->text));
  const auto lines = testing::read_lines(stub.t / "log");
  ASSERT_EQ(lines.size(), 1u);
  const auto req = json::parse(lines[0]);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->find("path"), json::Value("/v1/messages"));
  EXPECT_EQ(*req->find("key"), json::Value("sk-ant-test-0123456789abcdef"));
  EXPECT_EQ(*req->find("version"), json::Value("2023-06-01"));
  EXPECT_EQ(*req->find("body")->find("model"), json::Value("claude-sonnet-4-5"));
  EXPECT_EQ(*req->find("body")->find("system"), json::Value("sys"));
}

// With a gateway set in, the call goes to the gateway's address for the
// provider with the gateway's own token; the key stays in the vault. The
// stub stands in for the gateway; a short key is still refused first.
TEST(AnthropicClient, GoesThroughTheActiveGatewayWithItsToken) {
  StubReal stub;
  ASSERT_FALSE(stub.port.empty());
  testing::TempDir home;
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv chain("REZ_KEYCHAIN", "memory");
  const auto* p = acp_gateway::provider_preset("anthropic");
  ASSERT_TRUE(p);
  std::optional<acp_gateway::RouteMeta> asked;
  acp_gateway::set_gateway_route([&](const acp_gateway::ProviderPreset&, const std::optional<acp_gateway::RouteMeta>& m) {
    asked = m;
    return std::optional<json::Value>(json::Object{{"gateway", "builtin"},
                                                   {"label", "Rez's gateway on 127.0.0.1:" + stub.port},
                                                   {"baseUrl", "http://127.0.0.1:" + stub.port + "/anthropic"},
                                                   {"key", "kgw_token"}});
  });
  ASSERT_TRUE(acp_gateway::store_key(*p, "short"));
  auto refused = anthropic_client_for("sonnet-4.5", "app");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("is still a placeholder"), std::string::npos);
  ASSERT_TRUE(acp_gateway::store_key(*p, "sk-ant-test-0123456789abcdef"));
  auto m = anthropic_client_for("sonnet-4.5", "app");
  acp_gateway::set_gateway_route({});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ((*m)->gateway(), "builtin");
  ASSERT_TRUE(asked && asked->project);
  EXPECT_EQ(*asked->project, "app");
  EXPECT_EQ(asked->session.value_or(""), "application-scan-app");
  EXPECT_TRUE(asked->service);  // metered by the scan itself, not booked again
  ASSERT_TRUE((*m)->complete({"sys", "the prompt", "tour", 100}));
  const auto lines = testing::read_lines(stub.t / "log");
  ASSERT_EQ(lines.size(), 1u);
  const auto req = json::parse(lines[0]);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->find("path"), json::Value("/anthropic/v1/messages"));
  EXPECT_EQ(*req->find("key"), json::Value("kgw_token"));
}

// Busy answers (429, 503, 529) are tried exactly once more after the 8 s
// wait; other refusals are not; each failure in the sentence the scan shows.
TEST(AnthropicClient, TriesOnceMoreWhenBusyAndSaysWhyACallFailed) {
  StubReal stub;
  ASSERT_FALSE(stub.port.empty());
  testing::TempDir home;
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv chain("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv base("REZ_ACP_ANTHROPIC_BASE", "http://127.0.0.1:" + stub.port);
  const auto* p = acp_gateway::provider_preset("anthropic");
  ASSERT_TRUE(p);
  ASSERT_TRUE(acp_gateway::store_key(*p, "sk-ant-test-0123456789abcdef"));
  std::vector<std::chrono::seconds> waited;
  bool stopped = false;
  enum class Stop { Never, Before, InTheWait, InTheRealWait };
  const std::string via = "the model call through Anthropic directly (no gateway connected) failed: ";
  struct Case {
    const char* answers;
    std::size_t requests;
    std::size_t waits;
    std::string error;  // empty: answered
    Stop stop = Stop::Never;
  };
  const Case cases[] = {
      {"529", 2, 1, ""},
      {"503", 2, 1, ""},
      {"429", 2, 1, ""},
      {"529 529", 2, 1, via + "Overloaded"},
      {"429 400", 2, 1, via + "Overloaded"},
      {"400", 1, 0, via + "Overloaded"},
      {"500", 1, 0, via + "Overloaded"},
      {"bare", 1, 0, via + "HTTP 502"},
      {"empty", 1, 0, "the model answered no text (stop reason max_tokens)"},
      // A scan stopped before or while it waits makes no new call.
      {"529", 1, 0, via + "Overloaded", Stop::Before},
      {"529", 1, 1, via + "Overloaded", Stop::InTheWait},
      {"529", 1, 0, via + "Overloaded", Stop::InTheRealWait},
  };
  auto m = anthropic_client("haiku-4.5");
  ASSERT_TRUE(m) << m.error().message;
  std::size_t before = 0;
  for (const auto& c : cases) {
    testing::write_file(stub.t / "statuses", c.answers);
    waited.clear();
    stopped = c.stop == Stop::Before;
    if (c.stop == Stop::InTheRealWait) {
      set_retry_wait({});
    } else {
      set_retry_wait([&](std::chrono::seconds s, const std::function<bool()>&) {
        waited.push_back(s);
        if (c.stop == Stop::InTheWait) stopped = true;
      });
    }
    ScanModelRequest req{"sys", "the prompt", "layers", 100};
    // The real wait's scan stops once the wait has begun (its second look).
    int looks = 0;
    req.may_call = [&] { return !stopped && !(c.stop == Stop::InTheRealWait && ++looks > 1); };
    auto a = (*m)->complete(req);
    const auto lines = testing::read_lines(stub.t / "log");
    EXPECT_EQ(lines.size() - before, c.requests) << c.answers;
    before = lines.size();
    EXPECT_EQ(waited.size(), c.waits) << c.answers;
    for (const auto& w : waited) EXPECT_EQ(w, std::chrono::seconds(8)) << c.answers;
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.answers << ": " << a.error().message;
      EXPECT_EQ(a->output_tokens, 7u) << c.answers;
    } else {
      ASSERT_FALSE(a) << c.answers;
      EXPECT_EQ(a.error().message, c.error) << c.answers;
      EXPECT_EQ(a.error().message.find("sk-ant-test"), std::string::npos);
    }
  }
  set_retry_wait({});
}

// A gateway that no longer listens: the sentence names the route, no second
// try is made, and the token is in no sentence.
TEST(AnthropicClient, AGatewayThatIsGoneIsNamedInTheSentence) {
  // A loopback port taken and let go again: nothing listens there.
  std::string port;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = std::to_string(ntohs(a.sin_port));
    ::close(fd);
  }
  testing::TempDir home;
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv chain("REZ_KEYCHAIN", "memory");
  const auto* p = acp_gateway::provider_preset("anthropic");
  ASSERT_TRUE(p);
  ASSERT_TRUE(acp_gateway::store_key(*p, "sk-ant-test-0123456789abcdef"));
  acp_gateway::set_gateway_route([&](const acp_gateway::ProviderPreset&, const std::optional<acp_gateway::RouteMeta>&) {
    return std::optional<json::Value>(json::Object{{"gateway", "builtin"},
                                                   {"label", "Rez's gateway on 127.0.0.1:" + port},
                                                   {"baseUrl", "http://127.0.0.1:" + port + "/anthropic"},
                                                   {"key", "kgw_gone_token"}});
  });
  std::size_t waits = 0;
  set_retry_wait([&](std::chrono::seconds, const std::function<bool()>&) { ++waits; });
  auto m = anthropic_client_for("haiku-4.5", "app");
  acp_gateway::set_gateway_route({});
  ASSERT_TRUE(m) << m.error().message;
  auto a = (*m)->complete({"sys", "the prompt", "tour", 100});
  set_retry_wait({});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message.starts_with("could not reach Rez's gateway on 127.0.0.1:" + port + ": "))
      << a.error().message;
  EXPECT_EQ(a.error().message.find("kgw_gone_token"), std::string::npos);
  EXPECT_EQ(waits, 0u);
}

}  // namespace
}  // namespace rez::model

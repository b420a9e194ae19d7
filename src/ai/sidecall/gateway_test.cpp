#include "ai/sidecall/gateway.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/loopback_listener.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::sidecall {
namespace {

const acp_gateway::ProviderPreset& anthropic() { return *acp_gateway::provider_preset("anthropic"); }

TEST(SideCallMessages, RequestUrlHeadersAndBody) {
  ProviderSettings s;
  s.base = "http://127.0.0.1:9/v1/acc/mossgate-gateway/anthropic///";
  s.headers = {{"cf-aig-metadata", "{}"}, {"cf-aig-authorization", "Bearer t"}};
  const MessagesRequest r = messages_request(anthropic(), s, "sk-key", "claude-haiku-5-5", "sys", "Say OK.", 16);
  EXPECT_EQ(r.url, "http://127.0.0.1:9/v1/acc/mossgate-gateway/anthropic/v1/messages");
  std::string names;
  for (const auto& [k, v] : r.headers) names += k + " ";
  EXPECT_EQ(names, "cf-aig-authorization cf-aig-metadata x-api-key anthropic-version content-type ");
  EXPECT_EQ(r.headers[2].second, "sk-key");
  EXPECT_EQ(json::write(r.body),
            R"({"model":"claude-haiku-5-5","max_tokens":16,"system":"sys","messages":[{"role":"user","content":"Say OK."}]})");
  // Without a base of its own the preset's address is used.
  EXPECT_EQ(messages_request(anthropic(), {}, "k", "m", "s", "p", 400).url.ends_with("/v1/messages"), true);
}

TEST(SideCallMessages, AnswersReadAsTextAndTokens) {
  struct Case {
    const char* doc;
    const char* text;  // null: the error below
    std::uint64_t in, out;
    const char* error;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"OK"}],"usage":{"input_tokens":3,"output_tokens":1}})", "OK", 3, 1, nullptr},
      {R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "ab", 0, 0, nullptr},
      {R"({"content":[{"type":"text","text":"x"}],"usage":{"input_tokens":5,"cache_read_input_tokens":7,"cache_creation_input_tokens":1,"output_tokens":9}})",
       "x", 13, 9, nullptr},
      {R"({"content":[{"type":"text","text":"x"}],"usage":{"input_tokens":-4,"output_tokens":"9"}})", "x", 0, 0, nullptr},
      {R"({"content":[{"type":"tool_use"}],"stop_reason":"max_tokens"})", nullptr, 0, 0,
       "the model answered no text (stop reason max_tokens)"},
      {R"({"content":"text"})", nullptr, 0, 0, "the model answered no text (stop reason unknown)"},
      {"null", nullptr, 0, 0, "the model answered no text (stop reason unknown)"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    auto a = parse_messages_answer(*doc);
    if (c.text) {
      ASSERT_TRUE(a) << c.doc;
      EXPECT_EQ(a->text, c.text);
      EXPECT_EQ(a->input_tokens, c.in) << c.doc;
      EXPECT_EQ(a->output_tokens, c.out) << c.doc;
    } else {
      ASSERT_FALSE(a) << c.doc;
      EXPECT_EQ(a.error().message, c.error);
    }
  }
}

// A provider on loopback that answers each request with the canned status
// and body, or holds the connection without a word.
struct Provider {
  std::mutex m;
  std::vector<int> held;
  std::string status_line, body;
  bool stall = false;
  testing::LoopbackListener listener{8, [this](int fd) { serve(fd); }};
  void serve(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lk(m);
    if (stall) {
      held.push_back(fd);
      return;
    }
    const std::string out = "HTTP/1.1 " + status_line + "\r\ncontent-length: " + std::to_string(body.size()) +
                            "\r\nconnection: close\r\n\r\n" + body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  ~Provider() {
    listener.stop();
    for (int fd : held) ::close(fd);
  }
  Transport transport(std::chrono::milliseconds whole = std::chrono::seconds(10)) {
    auto client = daemon::HttpClient::make(std::chrono::seconds(5), whole, 1 << 20);
    Transport t{std::move(*client), "Anthropic directly (no gateway connected)", "direct", "claude-haiku-5-5",
                &anthropic(), {}, "sk-ant-api-test-0123456789"};
    t.settings.base = "http://127.0.0.1:" + std::to_string(listener.port());
    return t;
  }
};

Request side_call_ask() {
  Request r;
  r.system = "Answer with one short word.";
  r.prompt = "Say OK.";
  r.max_tokens = 16;
  return r;
}

TEST(SideCallExchange, FailuresAreClassifiedAndCarryNoKey) {
  struct Case {
    const char* status;
    std::string body;
    MechanismError::Kind kind;
    std::string text;
  } cases[] = {
      {"401 Unauthorized", R"({"error":{"message":"bad key sk-ant-api-test-0123456789"}})", MechanismError::Kind::Auth,
       "Anthropic directly (no gateway connected) answered 401: bad key [vault:redacted]"},
      {"403 Forbidden", R"({"error":{"message":"no"}})", MechanismError::Kind::Auth,
       "Anthropic directly (no gateway connected) answered 403: no"},
      {"500 Internal Server Error", "<html>down</html>", MechanismError::Kind::Other,
       "Anthropic directly (no gateway connected) answered 500: HTTP 500"},
      {"429 Too Many Requests", R"({"error":{"message":42}})", MechanismError::Kind::Other,
       "Anthropic directly (no gateway connected) answered 429: HTTP 429"},
      {"200 OK", "not json", MechanismError::Kind::Other, "the model answered no text (stop reason unknown)"},
  };
  for (const auto& c : cases) {
    Provider p;
    p.status_line = c.status;
    p.body = c.body;
    auto got = exchange(p.transport(), side_call_ask());
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind, c.kind) << c.status;
    EXPECT_EQ(got.error().text, c.text);
  }
  // A value the vault handed out is hidden too.
  known_values::note_known_value("cf-secret-token-value");
  {
    Provider p;
    p.status_line = "400 Bad Request";
    p.body = R"({"error":{"message":"token cf-secret-token-value refused"}})";
    auto got = exchange(p.transport(), side_call_ask());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "Anthropic directly (no gateway connected) answered 400: token [vault:redacted] refused");
  }
  known_values::forget_known_value("cf-secret-token-value");
}

TEST(SideCallExchange, AnAnswerARefusedConnectionAndAStall) {
  {
    Provider p;
    p.status_line = "200 OK";
    p.body = R"({"content":[{"type":"text","text":"OK"}],"usage":{"input_tokens":3,"output_tokens":1}})";
    auto got = exchange(p.transport(), side_call_ask());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->text, "OK");
    EXPECT_EQ(got->route, "direct");
    EXPECT_EQ(got->input_tokens, 3u);
  }
  std::uint16_t closed_port = 0;
  { closed_port = Provider().listener.port(); }
  {
    Provider p;
    Transport t = p.transport();
    t.settings.base = "http://127.0.0.1:" + std::to_string(closed_port);
    auto got = exchange(t, side_call_ask());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, MechanismError::Kind::Other);
    EXPECT_TRUE(got.error().text.starts_with("could not reach Anthropic directly (no gateway connected): "))
        << got.error().text;
  }
  {
    Provider p;
    p.stall = true;
    auto got = exchange(p.transport(std::chrono::milliseconds(300)), side_call_ask());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, MechanismError::Kind::Timeout);
    EXPECT_EQ(got.error().text, "");
  }
}

}  // namespace
}  // namespace rez::sidecall

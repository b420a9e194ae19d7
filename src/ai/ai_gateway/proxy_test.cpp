// The gateway's pure steps: the token a request carries, the model-call
// rule, what goes upstream, the error bodies and the usage meter.
#include <gtest/gtest.h>

#include "ai/ai_gateway/meter.hpp"
#include "ai/ai_gateway/proxy.hpp"
#include "base/json/parse.hpp"

namespace gw = rez::ai_gateway;
namespace px = rez::ai_gateway::proxy;

namespace {

TEST(GatewayProxy, FindsTheTokenWhereClientsPutTheirKey) {
  struct Case {
    px::HeaderItems headers;
    std::string query;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{{"X-Api-Key", " kgw_a "}, {"authorization", "Bearer kgw_b"}}, "", "kgw_a"},
      {{{"authorization", "Bearer  kgw_b "}}, "", "kgw_b"},
      {{{"authorization", "bearer kgw_c"}}, "", "kgw_c"},
      {{{"authorization", "Bearer"}}, "", "Bearer"},
      {{{"x-api-key", "   "}, {"x-goog-api-key", "kgw_g"}}, "", "kgw_g"},
      {{{"api-key", "kgw_d"}}, "key=kgw_q", "kgw_d"},
      {{}, "alt=sse&key=kgw_q&x=1", "kgw_q"},
      {{}, "alt=sse", std::nullopt},
      {{{"authorization", "BEARER kgw_e"}}, "", "BEARER kgw_e"},
      // A blank authorization, or one with a byte outside visible ASCII, is
      // as if absent: the next place decides.
      {{{"authorization", "   "}, {"x-goog-api-key", "kgw_h"}}, "", "kgw_h"},
      {{{"authorization", "Bearer k\xc3\xa9y"}, {"api-key", "kgw_i"}}, "", "kgw_i"},
      {{}, "x=1&key=", ""},
      {{}, "monkey=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(px::request_key(c.headers, c.query), c.token) << c.query;
}

TEST(GatewayProxy, PassesModelCallsOnlyByFamily) {
  const auto& anthropic = *gw::find_preset("anthropic");
  const auto& openai = *gw::find_preset("openai");
  const auto& google = *gw::find_preset("google");
  const auto& ollama = *gw::find_preset("ollama");
  struct Case {
    const gw::GatewayPreset* p;
    const char* method;
    const char* path;
    bool model;
  };
  const Case cases[] = {
      {&anthropic, "POST", "/v1/messages", true},
      {&anthropic, "POST", "/v1/messages/count_tokens", true},
      {&anthropic, "POST", "/v1/messages/batches", false},
      {&anthropic, "GET", "/v1/models?limit=20", true},
      {&anthropic, "GET", "/v1/modelsx", false},
      {&openai, "POST", "/v1/chat/completions", true},
      {&openai, "GET", "/v1/files", false},
      {&openai, "DELETE", "/v1/models/x", false},
      {&ollama, "POST", "/v1/embeddings", true},
      {&google, "POST", "/v1beta/models/gemini:streamGenerateContent", true},
      {&google, "POST", "/v1beta/models/gemini:tuneModel", false},
      {&google, "GET", "/v1beta/models", true},
      {&google, "POST", "/v1beta/files", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gw::is_model_call(*c.p, c.method, c.path), c.model) << c.method << c.path;
}

TEST(GatewayProxy, UpstreamQueryBodyAndModel) {
  EXPECT_EQ(px::upstream_query(""), "");
  EXPECT_EQ(px::upstream_query("alt=sse&key=kgw_x"), "?alt=sse");
  EXPECT_EQ(px::upstream_query("&key=a&&b=%20c&"), "?b=%20c");
  EXPECT_EQ(px::upstream_query("key=a"), "");

  EXPECT_EQ(px::ask_for_stream_usage("/v1/chat/completions", R"({"model":"m1","stream":true,"messages":[]})"),
            R"({"model":"m1","stream":true,"messages":[],"stream_options":{"include_usage":true}})");
  EXPECT_EQ(px::ask_for_stream_usage("/v1/chat/completions", R"({"stream":true,"stream_options":{"a":1}})"),
            R"({"stream":true,"stream_options":{"include_usage":true}})");
  for (const char* same : {R"({"stream":true,"stream_options":{"include_usage":false}})", R"({"stream":false})",
                           R"({"stream":"true"})", "not json", "[1]"})
    EXPECT_EQ(px::ask_for_stream_usage("/v1/chat/completions", same), same);
  EXPECT_EQ(px::ask_for_stream_usage("/v1/responses", R"({"stream":true})"), R"({"stream":true})");

  EXPECT_EQ(px::request_model("/v1beta/models/gemini-2:generateContent", R"({"model":"x"})"), "gemini-2");
  EXPECT_EQ(px::request_model("/v1/models/a/models/b", ""), "a");
  EXPECT_EQ(px::request_model("/v1/chat/completions", R"({"model":"m1"})"), "m1");
  EXPECT_EQ(px::request_model("/v1/chat/completions", R"({"model":1})"), std::nullopt);
  EXPECT_EQ(px::request_model("/v1/models/", R"({"model":"m"})"), std::nullopt);
}

TEST(GatewayProxy, ErrorBodiesFollowTheAddressedProvider) {
  EXPECT_EQ(px::error_body(gw::find_preset("anthropic"), 403, "permission_error", "no"),
            R"({"type":"error","error":{"type":"permission_error","message":"no"}})");
  EXPECT_EQ(px::error_body(gw::find_preset("google"), 429, "rate_limit_error", "no"),
            R"({"error":{"code":429,"message":"no","status":"RATE_LIMIT_ERROR"}})");
  EXPECT_EQ(px::error_body(nullptr, 404, "not_found", "no"),
            R"({"error":{"message":"no","type":"not_found","code":"not_found"}})");
  EXPECT_EQ(px::upstream_error_text("Failed to connect to 127.0.0.1 port 4567 after 0 ms: Couldn't connect to server",
                                    "http://127.0.0.1:4567"),
            "Failed to connect to the upstream after 0 ms: Couldn't connect to server");
}

TEST(GatewayMeter, ReadsEventStreamsAcrossChunksAndOneJsonBody) {
  gw::UsageMeter m("Text/Event-Stream; charset=utf-8");
  const std::string stream =
      "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":{\"input_tokens\":9,"
      "\"cache_read_input_tokens\":4,\"cache_creation_input_tokens\":2,\"output_tokens\":1}}}\r\n\r\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":30}}\n\ndata: [DONE]\n";
  for (std::size_t i = 0; i < stream.size(); i += 7) m.feed(std::string_view(stream).substr(i, 7));
  const auto& t = m.finish();
  EXPECT_TRUE(m.sse());
  EXPECT_EQ(m.bytes(), stream.size());
  EXPECT_EQ(t.model, "claude-x");
  EXPECT_EQ(t.input, 9u);
  EXPECT_EQ(t.cache_read, 4u);
  EXPECT_EQ(t.cache_write, 2u);
  EXPECT_EQ(t.output, 30u);

  gw::UsageMeter openai("text/event-stream");
  openai.feed("data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5,\"prompt_tokens_details\":{\"cached_tokens\":2}}}");
  EXPECT_EQ(openai.finish().input, 10u);  // the last line without "\n" is read at the end
  EXPECT_EQ(openai.totals().cache_read, 2u);

  gw::UsageMeter body("application/json");
  body.feed(R"({"model":"g","usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":3,)");
  body.feed(R"("candidatesTokenCount":4,"thoughtsTokenCount":2},"usage":{"cost":0.5}})");
  const auto& b = body.finish();
  EXPECT_FALSE(body.sse());
  EXPECT_EQ(b.input, 7u);
  EXPECT_EQ(b.cache_read, 3u);
  EXPECT_EQ(b.output, 6u);
  EXPECT_EQ(b.cost_usd, 0.5);
}

// A stream as providers send it, cut in two at every byte: the counts are
// the same wherever the reads fell, and the lines that cannot count (not
// data, not valid UTF-8, no usage) never do.
TEST(GatewayMeter, CountsTheSameWhereverTheReadsFall) {
  const std::string filler = "data: {\"choices\": [{\"delta\": {\"content\": \"" + std::string(300, 'x') + "\"}}]}\n\n";
  struct Case {
    const char* name;
    std::string stream;
    std::optional<std::string> model;
    std::uint64_t input, cache_read, output;
  };
  const Case cases[] = {
      {"openai events, then usage and done", filler + filler +
           "data: {\"id\": \"c1\", \"model\": \"m1\", \"choices\": [], \"usage\": {\"prompt_tokens\": 12, "
           "\"completion_tokens\": 5, \"prompt_tokens_details\": {\"cached_tokens\": 2}}}\n\ndata: [DONE]\n\n",
       "m1", 10, 2, 5},
      {"crlf lines, model before usage", "data: {\"model\":\"claude-x\"}\r\n\r\n" + filler +
           "data:{\"usage\":{\"input_tokens\":9,\"output_tokens\":4}}\r\n\r\n",
       "claude-x", 9, 0, 4},
      {"lines that cannot count after one that does",
       "data: {\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}\n" + filler +
           "event: usage\n: {\"usage\":{\"input_tokens\":99}}\ndata: {\"usage\":{\"input_tokens\":7},\"x\":\"\xff\"}\n"
           "data: {\"usage\":{\"input_tokens\":8}\n",
       std::nullopt, 3, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      gw::UsageMeter m("text/event-stream");
      m.feed(std::string_view(c.stream).substr(0, cut));
      m.feed(std::string_view(c.stream).substr(cut));
      const auto& t = m.finish();
      ASSERT_EQ(t.model, c.model) << "cut at " << cut;
      ASSERT_EQ(t.input, c.input) << "cut at " << cut;
      ASSERT_EQ(t.cache_read, c.cache_read) << "cut at " << cut;
      ASSERT_EQ(t.output, c.output) << "cut at " << cut;
      ASSERT_EQ(m.bytes(), c.stream.size());
    }
  }
}

TEST(GatewayMeter, DropsOverlongLinesAndBodiesAndBadCosts) {
  gw::UsageMeter m("text/event-stream");
  m.feed("data: {\"usage\":{\"output_tokens\":");
  m.feed(std::string(gw::kMeterLineLimit, '1'));
  m.feed("}}\ndata: {\"usage\":{\"input_tokens\":3,\"cost\":-1}}\n");
  EXPECT_EQ(m.finish().output, 0u);
  EXPECT_EQ(m.totals().input, 3u);
  EXPECT_EQ(m.totals().cost_usd, std::nullopt);

  gw::UsageMeter body("application/json");
  body.feed(std::string(gw::kMeterBodyLimit, ' '));
  body.feed(R"({"usage":{"input_tokens":3}})");
  EXPECT_EQ(body.finish().input, 0u);
  EXPECT_EQ(body.bytes(), gw::kMeterBodyLimit + 28);
}

}  // namespace

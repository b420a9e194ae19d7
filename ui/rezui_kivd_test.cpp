// rezui, the page's client under Node, against the real kivd: the
// credentials it sends, the sentences of failed answers and URLs signed so
// that the gate lets them through.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

rez::testing::Ran rezui(const std::string& env, const std::string& args, const std::string& input = "") {
  return rez::testing::run_shell("env -u MACHINE_TOKEN -u REZ_API_PORT " + env + " '" +
                                     (rez::testing::bin_dir() / "rezui").string() + "' " + args,
                                 input);
}

// A JSON integer, whichever kind the reader gave it.
std::int64_t integer(const json::Value* v) {
  if (!v || !v->is_integer()) return -1;
  return v->kind() == json::Kind::Int ? v->as_int() : static_cast<std::int64_t>(v->as_uint());
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string token_env() { return std::string("MACHINE_TOKEN=") + kf::kToken; }

TEST(RezuiOnKivd, AnswersAndFailuresReadAsThePageSeesThem) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const std::string port = " --port " + std::to_string(s.port);

  auto health = rezui(token_env(), "get /api/health" + port);
  ASSERT_EQ(health.code, 0) << health.err;
  auto v = json::parse(health.out);
  ASSERT_TRUE(v && v->is_object()) << health.out;

  struct Case {
    std::string env, args, input, err;
  };
  const Case cases[] = {
      {token_env(), "get /api/zz-none", "", "HTTP 404\n"},
      {token_env(), "get /zz-none", "", "HTTP 404\n"},
      {"", "get /api/zz-none", "", "authentication required\n"},
      {"MACHINE_TOKEN=' '", "get /api/zz-none", "", "authentication required\n"},
      {"MACHINE_TOKEN=wrong", "get /api/zz-none", "", "authentication required\n"},
      {token_env(), "post /api/zz-none", "{\"a\":1}", "HTTP 404\n"},
      {token_env(), "post /api/zz-none", "{not json", "the body on standard input is not JSON\n"},
  };
  for (const auto& c : cases) {
    auto r = rezui(c.env, c.args + port, c.input);
    EXPECT_EQ(r.code, 1) << c.args << " " << r.out;
    EXPECT_EQ(r.err, c.err) << c.env << " " << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }

  // The built-in browser needs the window: the refusal's hint is the message.
  auto views = rezui(token_env(), "get /api/browser/views" + port);
  EXPECT_EQ(views.code, 1);
  EXPECT_NE(views.err.find("needs the Rez desktop window"), std::string::npos) << views.err;
}

TEST(RezuiOnKivd, SignedUrlsPassTheGateUntilTamperedWith) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  // The expiry lies between the clock before the call and after it, plus the
  // lifetime.
  auto sign = [](const std::string& env, const std::string& args, std::int64_t lifetime) {
    const auto before = unix_now();
    auto r = rezui(env, args);
    const auto after = unix_now();
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = json::parse(r.out);
    if (!v || !v->is_object()) {
      ADD_FAILURE() << r.out;
      return json::Value();
    }
    const auto exp = integer(v->find("exp"));
    EXPECT_GE(exp, before + lifetime) << args;
    EXPECT_LE(exp, after + lifetime) << args;
    return std::move(*v);
  };
  auto v = sign(token_env(), "sign /api/zz-none", 300);
  ASSERT_TRUE(v.is_object());
  const auto exp = integer(v.find("exp"));
  const std::string sig = v.find("sig")->as_string();
  ASSERT_EQ(sig.size(), 64u);
  const std::string url = v.find("url")->as_string();
  EXPECT_EQ(url, "/api/zz-none?sig=" + sig + "&exp=" + std::to_string(exp));

  // Without any other credential: the signature alone lets it reach routing.
  auto signed_get = kf::get(s.port, url);
  ASSERT_TRUE(signed_get);
  EXPECT_EQ(signed_get->status, 404u);
  std::string tampered = url;
  tampered[tampered.find("sig=") + 4] = sig[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(kf::get(s.port, tampered)->status, 401u);
  EXPECT_EQ(kf::get(s.port, "/api/zz-other?sig=" + sig + "&exp=" + std::to_string(exp))->status, 401u);

  // A shorter lifetime; without a token the URL comes back as it was.
  sign(token_env(), "sign /api/zz-none 10", 10);
  auto bare = rezui("", "sign /api/zz-none");
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out, "{\"url\":\"/api/zz-none\"}\n");
  EXPECT_EQ(rezui("", "sign").code, 1);
}

}  // namespace

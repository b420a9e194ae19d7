#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "project/stack_sets/secrets.hpp"

namespace rez::stack_sets {
namespace {

TEST(SecretFinder, NamesTheFirstPlaceOnly) {
  const std::string kNoPlace = ": a key, a secret or a project reference has no place here (only environment names do)";
  struct Case {
    std::string doc;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"env":{"API_KEY":"abc"}})", "env.API_KEY" + kNoPlace},
      {R"({"env":{"api-key":"abc"}})", "env.api-key" + kNoPlace},
      {R"({"token":"   "})", std::nullopt},
      {R"({"token":{"name":"SUPABASE_TOKEN"}})", std::nullopt},
      {R"({"servers":[{"url":"https://me:hunter2@db.example.com/x"}]})",
       "servers[0].url: looks like a URL with a user and a password in it"},
      {R"({"accessTokenName":"GITHUB_TOKEN"})", std::nullopt},
      {R"({"a":"ghp_0123456789abcdefghijABCDEFGHIJ0123","password":"x"})", "a: looks like a GitHub token"},
      {R"({"password":"x","a":"ghp_0123456789abcdefghijABCDEFGHIJ0123"})", "password" + kNoPlace},
      {R"(["-----BEGIN RSA PRIVATE KEY-----"])", "[0]: looks like a private key"},
      {R"({"k":"AKIAABCDEFGHIJKLMNOP"})", "k: looks like a cloud access key"},
      {R"({"k":"eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJlLXBhcnQ"})",
       "k: looks like a JSON Web Token (a Supabase or Convex key is one)"},
      {R"({"url":"https://abcdefghijklmnopqrst.supabase.co"})", "url: looks like a Supabase project reference"},
      {R"({"url":"https://happy-otter-123.convex.cloud"})", "url: looks like a Convex deployment URL"},
      {R"({"n":1,"b":true,"z":null,"env":["SUPABASE_URL"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    EXPECT_EQ(find_secret(*v), c.want) << c.doc;
  }
  auto v = json::parse(R"({"k":"AKIAABCDEFGHIJKLMNOP"})");
  EXPECT_EQ(find_secret(*v, "overrides"), "overrides.k: looks like a cloud access key");
}

// Each detector on a text of its own kind, the first match winning, and
// near misses that none takes.
TEST(SecretFinder, TheTenDetectorsInTheirOrder) {
  ASSERT_EQ(secret_detectors().size(), 10u);
  EXPECT_EQ(secret_detectors().front(), "a URL with a user and a password in it");
  EXPECT_EQ(secret_detectors().back(), "a Convex deployment URL");
  const std::string b20 = "A1b2C3d4E5f6G7h8I9j0", b30 = b20 + "K1l2M3n4O5";
  const struct {
    std::string text;
    std::optional<std::string_view> label;
  } cases[] = {
      {"postgres://admin:s3cret@db.internal:5432/app", "a URL with a user and a password in it"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "a private key"},
      {"key sk-" + b20, "an API key"},
      {"sk_live_" + b20.substr(0, 10), "an API key"},
      {"rk_test_abcdefghij", "an API key"},
      {"ghs_" + b30, "a GitHub token"},
      {"github_pat_" + b20, "a GitHub token"},
      {"xoxb-1234567890", "a Slack token"},
      {"AKIA" + std::string("ABCDEFGHIJKLMNOP"), "a cloud access key"},
      {"AIza" + b30, "a cloud access key"},
      {"sbp_" + std::string(30, 'a'), "a Supabase key"},
      {"sb_secret_abcdefghij", "a Supabase key"},
      {"eyJhbGciOiJIU.eyJyb2xlIjoi.c2lnb", "a JSON Web Token (a Supabase or Convex key is one)"},
      {"https://my-app-1.supabase.in/rest", "a Supabase project reference"},
      {"https://supabase.com/dashboard/project/abcdef/settings", "a Supabase project reference"},
      {"wss://ab-12.supabase.net", "a Supabase project reference"},
      {"https://ab-12.supabase.org", std::nullopt},
      {"https://happy-otter-123.convex.site", "a Convex deployment URL"},
      // The URL detector comes first even when a token follows.
      {"https://me:" + ("ghp_" + b30) + "@github.com/x", "a URL with a user and a password in it"},
      {"sk-short", std::nullopt},
      {"sk_live_short", std::nullopt},
      {"ghr_" + b30, std::nullopt},
      {"xoxo-1234567890", std::nullopt},
      {"AKIA" + std::string("ABCDEFGHIJKLMNOPQ"), std::nullopt},
      {"sbp_" + std::string(30, 'G'), std::nullopt},
      {"eyJhbGciOiJI.eyJyb2x.c2lnb", std::nullopt},
      {"https://example.com/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_label(c.text), c.label) << c.text;
}

}  // namespace
}  // namespace rez::stack_sets

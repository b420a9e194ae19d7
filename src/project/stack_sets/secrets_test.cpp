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

}  // namespace
}  // namespace rez::stack_sets

// The identity service's small parts: the base address, a refusal's reason
// and the hex of random bytes.
#include "secrets/test_identity/identity.hpp"
#include "secrets/test_identity/sign_in.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"

namespace ti = rez::test_identity;
namespace json = rez::json;

TEST(TestIdentityParts, BaseAddressReasonsAndRandomHex) {
  {
    rez::testing::ScopedEnv url("REZ_IDENTITY_URL", "  http://127.0.0.1:9/auth//  ");
    // The outer spaces must go before the slashes, or the slashes would not be at the end to be
    // stripped.
    EXPECT_EQ(ti::identity_base_url(), "http://127.0.0.1:9/auth");
  }
  // One value turns empty by losing its slashes, the other by trimming; both must fall back to the
  // built-in https address.
  for (const char* blank : {"///", "   "}) {
    rez::testing::ScopedEnv url("REZ_IDENTITY_URL", blank);
    EXPECT_TRUE(ti::identity_base_url().starts_with("https://")) << blank;
  }
  const std::string long_message(200, 'm');
  // Covers code with message, each alone, and neither. The 200-letter message is cut to 160. The
  // one with 159 letters and two two-byte characters keeps the first of them, 161 bytes in all,
  // which shows that characters are counted. A numeric code and a body that is an array count as
  // no reason.
  struct Case {
    std::string body;
    std::string reason;
  } cases[] = {
      {R"({"code":"USER_EXISTS","message":"taken"})", "USER_EXISTS: taken"},
      {R"({"code":"RATE_LIMITED"})", "RATE_LIMITED"},
      {R"({"message":")" + long_message + R"("})", std::string(160, 'm')},
      {R"({"message":")" + std::string(159, 'm') + "\xc3\xa9\xc3\xa9" + R"("})", std::string(159, 'm') + "\xc3\xa9"},
      {R"({"code":3,"message":""})", "no reason given"},
      {R"(["code"])", "no reason given"},
  };
  for (const auto& c : cases) EXPECT_EQ(ti::answer_reason(json::parse(c.body).value()), c.reason) << c.body;
  EXPECT_EQ(ti::answer_reason(json::Value()), "no reason given");
  const std::string hex = ti::random_hex(10);
  EXPECT_EQ(hex.size(), 20u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 10 bytes agree by chance once in 2 to the power 80, so equal results mean the
  // bytes are not random.
  EXPECT_NE(hex, ti::random_hex(10));
}

// The address is refused before the HTTP client is made or a stored account is looked up, so this
// needs neither a network nor a vault.
TEST(TestIdentityParts, PlainHttpIsOnlyForThisMachine) {
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", "http://id.example.com");
  auto r = ti::ensure_identities(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the identity service address http://id.example.com is not https, and plain http is only for this machine");
}

// The status is worked out from the wording of the error alone, so rewording one of these
// sentences where it is produced can change the status a caller sees.
TEST(TestIdentityParts, SignInFailuresTakeTheirStatusAndTheChallengeIsTheFirstOfItsName) {
  struct Case {
    const char* sentence;
    std::uint16_t status;
  } cases[] = {
      {"vault backend unavailable: sealed", 503},
      {"mossgate/owner is not in the vault — add the seed bundle or make the test account first", 404},
      {"Rez Zevireru is already signed in as a@b.invalid — sign out first (Settings, Account), then sign in from the vault", 409},
      {"the identity service refused that email and password", 401},
      {"the identity service is throttling sign-in attempts — wait a minute and try again", 429},
      {"could not check who Rez Zevireru is signed in as (the identity service is unreachable: x) — try again", 502},
      {"the identity service is unreachable: connection refused", 502},
      {"the identity service did not complete the sign-in (302)", 400},
      {"sign-in state expired", 400},
      // The first matching row wins, also through a passed-on text.
      {"could not check who Rez Zevireru is signed in as (the identity service answered 429 throttling)", 429},
  };
  for (const auto& c : cases) EXPECT_EQ(ti::sign_in_error_status(c.sentence), c.status) << c.sentence;

  // The value is URL-decoded, with %2B becoming a plus sign and a bare plus becoming a space, and
  // the second code_challenge is ignored.
  EXPECT_EQ(ti::code_challenge_of("https://id/native/authorize?state=s&code_challenge=a%2Bb+c&code_challenge=x"),
            "a+b c");
  // The parameter name must match in full: neither a longer name ending in code_challenge nor one
  // beginning with it counts.
  EXPECT_EQ(ti::code_challenge_of("https://id/native/authorize?xcode_challenge=1&code_challenge_method=S256"),
            std::nullopt);
  // An address with no query at all also gives none rather than an empty text.
  EXPECT_EQ(ti::code_challenge_of("https://id/native/authorize"), std::nullopt);
}

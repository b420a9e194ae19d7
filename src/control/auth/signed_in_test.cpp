/*
 * Runs SignedIn::of against a fake check that maps a few token texts to outcomes and records each
 * token it receives, then compares the 401 answer of every refusal. The installed check is
 * process-wide and refers to a local vector, so the first test must replace it before it returns.
 */
#include "control/auth/signed_in.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::auth {
namespace {

http::Headers with_authorization(std::string_view value) {
  http::Headers h;
  h.add("authorization", std::string(value));
  return h;
}

TEST(AuthSignedIn, BearerTokensAreReadThenVerified) {
  std::vector<std::string> seen;
  install_token_check([&](std::string_view token) -> std::variant<Identity, Refused> {
    seen.emplace_back(token);
    if (token == "good") return Identity{"u1", "a@b.c", "member"};
    if (token == "old") return Refused::Expired;
    if (token == "forged") return Refused::BadSignature;
    // Leaves the check as an exception, to reach the catch in SignedIn::of that answers Malformed.
    if (token == "boom") throw std::runtime_error("the job failed");
    return Refused::UnknownKey;
  });
  struct Case {
    std::optional<std::string> header;
    // Absent means the request must be accepted.
    std::optional<Refused> refusal;
  };
  const Case cases[] = {
      {"Bearer good", std::nullopt},
      {"BEARER good", std::nullopt},
      {"bearer    good   ", std::nullopt},
      {"Bearer", Refused::Missing},
      {"Bearer ", Refused::Missing},
      {"Basic good", Refused::Missing},
      {"Bearer gööd", Refused::Missing},
      {std::nullopt, Refused::Missing},
      {"Bearer old", Refused::Expired},
      {"Bearer forged", Refused::BadSignature},
      {"Bearer other", Refused::UnknownKey},
      {"Bearer boom", Refused::Malformed},
  };
  for (const auto& c : cases) {
    auto got = SignedIn::of(c.header ? with_authorization(*c.header) : http::Headers{});
    if (!c.refusal) {
      ASSERT_TRUE(got) << *c.header;
      EXPECT_EQ(got->identity.sub, "u1");
    } else {
      ASSERT_FALSE(got) << c.header.value_or("(none)");
      EXPECT_EQ(got.error(), *c.refusal) << c.header.value_or("(none)");
    }
  }
  // The first three rows each reach the check once and in order, so index 2 is the token of
  // "bearer    good   "; reordering the rows changes what this line tests.
  EXPECT_EQ(seen[2], "good");  // blanks around the token are not part of it
  // No key set loaded: even a good token is refused as of an unknown key.
  install_token_check({});
  EXPECT_EQ(SignedIn::of(with_authorization("Bearer good")).error(), Refused::UnknownKey);
}

TEST(AuthSignedIn, RefusalsAnswer401WithTheirSentence) {
  const std::pair<Refused, std::string_view> cases[] = {
      {Refused::Missing, "missing bearer token"},   {Refused::Malformed, "malformed token"},
      {Refused::UnknownKey, "unknown signing key"},       {Refused::BadSignature, "invalid token signature"},
      {Refused::Expired, "token expired"},
  };
  int code = 0;
  for (const auto& [r, text] : cases) {
    // Pins the enumerators to 0 to 4, so the rows must stay in declaration order.
    EXPECT_EQ(static_cast<int>(r), code++);
    const http::Response a = refusal_answer(r);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, R"({"error":")" + std::string(text) + "\"}");
  }
}

}  // namespace
}  // namespace rez::auth

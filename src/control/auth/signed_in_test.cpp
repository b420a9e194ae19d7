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
  set_token_verifier([&](std::string_view token) -> std::variant<Claims, Refusal> {
    seen.emplace_back(token);
    if (token == "good") return Claims{"u1", "a@b.c", "member", 99};
    if (token == "old") return Refusal::Expired;
    if (token == "forged") return Refusal::BadSignature;
    if (token == "boom") throw std::runtime_error("the job failed");
    return Refusal::UnknownKey;
  });
  struct Case {
    std::optional<std::string> header;
    std::optional<Refusal> refusal;
  };
  const Case cases[] = {
      {"Bearer good", std::nullopt},
      {"BEARER good", std::nullopt},
      {"bearer    good   ", std::nullopt},
      {"Bearer", Refusal::MissingBearer},
      {"Bearer ", Refusal::MissingBearer},
      {"Basic good", Refusal::MissingBearer},
      {"Bearer gööd", Refusal::MissingBearer},
      {std::nullopt, Refusal::MissingBearer},
      {"Bearer old", Refusal::Expired},
      {"Bearer forged", Refusal::BadSignature},
      {"Bearer other", Refusal::UnknownKey},
      {"Bearer boom", Refusal::Malformed},
  };
  for (const auto& c : cases) {
    auto got = SignedIn::of(c.header ? with_authorization(*c.header) : http::Headers{});
    if (!c.refusal) {
      ASSERT_TRUE(got) << *c.header;
      EXPECT_EQ(got->claims.sub, "u1");
    } else {
      ASSERT_FALSE(got) << c.header.value_or("(none)");
      EXPECT_EQ(got.error(), *c.refusal) << c.header.value_or("(none)");
    }
  }
  EXPECT_EQ(seen[2], "good");  // blanks around the token are not part of it
  // No key set loaded: even a good token is refused as of an unknown key.
  set_token_verifier({});
  EXPECT_EQ(SignedIn::of(with_authorization("Bearer good")).error(), Refusal::UnknownKey);
}

TEST(AuthSignedIn, RefusalsAnswer401WithTheirSentence) {
  const std::pair<Refusal, std::string_view> cases[] = {
      {Refusal::MissingBearer, "missing bearer token"},   {Refusal::Malformed, "malformed token"},
      {Refusal::UnknownKey, "unknown signing key"},       {Refusal::BadSignature, "invalid token signature"},
      {Refusal::Expired, "token expired"},
  };
  int code = 0;
  for (const auto& [r, text] : cases) {
    EXPECT_EQ(static_cast<int>(r), code++);
    const http::Response a = refusal_answer(r);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, R"({"error":")" + std::string(text) + "\"}");
  }
}

}  // namespace
}  // namespace rez::auth

// The remote socket's first-frame verdicts and its own answers, in process.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "terminals/remote_ws/socket.hpp"

namespace rw = rez::remote_ws;

TEST(RemoteWsFrames, FirstFrameVerdictsKeepTheirFailureWord) {
  rw::set_identity_verify({});
  struct Case {
    const char* frame;
    const char* failure;
  } cases[] = {
      {"", "first frame must be auth"},
      {R"({"t":"hello"})", "first frame must be auth"},
      {R"({"t":"auth"})", "auth needs token or jwt"},
      {R"({"t":"auth","token":"   ","jwt":" "})", "auth needs token or jwt"},
      {R"({"t":"auth","token":"   ","jwt":"a.b.c"})", "no verifier"},
      {R"({"t":"auth","token":"kivr_nohost"})", "bad grant"},
      {R"({"t":"auth","token":"rzra_nohost"})", "bad grant"},
  };
  for (const auto& k : cases) {
    auto v = rw::authenticate(k.frame, true);
    EXPECT_FALSE(v.seat) << k.frame;
    EXPECT_EQ(v.failure, k.failure) << k.frame;
  }
  // A verifier that refuses, one that fails, and another account's subject
  // on each listener.
  rw::set_identity_verify([](std::string_view) -> std::optional<rez::gate::IdentityClaims> { return std::nullopt; });
  EXPECT_EQ(rw::authenticate(R"({"t":"auth","jwt":"x"})", false).failure, "bad jwt");
  rw::set_identity_verify([](std::string_view) -> std::optional<rez::gate::IdentityClaims> { throw 1; });
  EXPECT_EQ(rw::authenticate(R"({"t":"auth","jwt":"x"})", false).failure, "verify failed");
  rw::set_identity_verify([](std::string_view) -> std::optional<rez::gate::IdentityClaims> {
    return rez::gate::IdentityClaims{"someone-else", "user", std::nullopt, 0};
  });
  EXPECT_EQ(rw::authenticate(R"({"t":"auth","jwt":"x"})", true).failure, "not the owner");
  auto account = rw::authenticate(R"({"t":"auth","jwt":"x"})", false);
  ASSERT_TRUE(account.seat);
  EXPECT_EQ(account.seat->kind, rw::SeatKind::Account);
  EXPECT_EQ(account.seat->subject, "someone-else");
  rw::set_identity_verify({});
}

TEST(RemoteWsFrames, AnswersAndRevocationWithNobodyConnected) {
  EXPECT_EQ(rez::json::write(*rw::answer_frame(R"({"t":"reset","id":"t1"})")),
            R"({"t":"error","code":"not_found","message":"no such terminal: t1","id":"t1"})");
  EXPECT_EQ(rez::json::write(*rw::answer_frame(R"({"t":"scrcpy-stop"})")),
            R"({"t":"error","code":"bad_request","message":"scrcpy-stop needs serial"})");
  EXPECT_FALSE(rw::answer_frame(R"({"t":"resize","id":"t1"})"));
  EXPECT_FALSE(rw::answer_frame(R"({"t":"ack"})"));
  EXPECT_EQ(rw::close_revoked("g_000000000000"), 0u);
}

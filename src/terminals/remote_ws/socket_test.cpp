// The remote socket's first-frame verdicts and its own answers, in process.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "terminals/remote_ws/socket.hpp"

namespace rw = rez::remote_ws;

// The second argument picks the listener: with true, another account's subject is refused, while
// with false the same claims get an Account seat.
TEST(RemoteWsFrames, FirstFrameVerdictsKeepTheirFailureWord) {
  // The verifier is shared by the whole process, so it is cleared first; otherwise "no verifier"
  // would depend on what ran earlier.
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
  // A blank token counts as absent: with a blank jwt too the frame has no credential, but with
  // "a.b.c" it goes on to the jwt path.
  for (const auto& k : cases) {
    auto v = rw::authenticate(k.frame, true);
    EXPECT_FALSE(v.seat) << k.frame;
    EXPECT_EQ(v.failure, k.failure) << k.frame;
  }
  // A verifier that refuses, one that fails, and another account's subject
  // on each listener.
  rw::set_identity_verify([](std::string_view) -> std::optional<rez::gate::IdentityClaims> { return std::nullopt; });
  EXPECT_EQ(rw::authenticate(R"({"t":"auth","jwt":"x"})", false).failure, "bad jwt");
  // This throws an int, not a std::exception, so authenticate has to catch anything to turn it
  // into "verify failed".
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
  EXPECT_EQ(rez::json::write(*rw::answer_frame(R"({"t":"reset"})")),
            R"({"t":"error","code":"bad_request","message":"reset needs id"})");
  // Output and input frames: the id is cut at 255 bytes; a 2-byte frame is
  // an empty id and no input; another first byte is refused.
  const std::string long_id(300, 'x');
  const std::string out = rw::output_frame(long_id, "hi");
  // Two header bytes, 255 of the 300 id bytes and the two of "hi" make 259.
  EXPECT_EQ(out.size(), 2u + 255u + 2u);
  // Plain char may be signed, and 0xff would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(out[1]), 255u);
  auto in = rw::parse_input_frame(out);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->first, std::string(255, 'x'));
  EXPECT_EQ(in->second, "hi");
  // The explicit length keeps the zero byte, which would otherwise end the string after one byte.
  auto empty = rw::parse_input_frame(std::string("\x01\x00", 2));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty() && empty->second.empty());
  EXPECT_FALSE(rw::parse_input_frame(std::string("\x02\x00", 2)));
  // The length byte promises five id bytes but two follow. The literal is split so that "ab" is
  // not read as part of the hex escape.
  EXPECT_FALSE(rw::parse_input_frame(std::string("\x01\x05" "ab", 4)));
  // The length fits here, so the refusal is for the id itself: 0xff never occurs in UTF-8.
  EXPECT_FALSE(rw::parse_input_frame(std::string("\x01\x01\xff", 3)));
  EXPECT_FALSE(rw::answer_frame(R"({"t":"ack"})"));
  EXPECT_EQ(rw::close_revoked("g_000000000000"), 0u);
}

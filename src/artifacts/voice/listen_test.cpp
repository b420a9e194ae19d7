// How a transcriber's printed answer becomes the listening routes' answer,
// and the one-shot recording's length.
#include "artifacts/voice/listen.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::voice {
namespace {

TEST(ListenAnswers, TranscriberOutputBecomesTheAnswerOrA503) {
  auto ok = transcription_result(R"(  {"ok":true,"text":"hi","extra":1} )", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write(*ok), R"({"ok":true,"text":"hi","extra":1})");
  struct Case {
    const char* out;
    const char* sentence;
  } cases[] = {
      {R"({"ok":false,"error":"no microphone","hint":"plug one in"})", "no microphone \xe2\x80\x94 plug one in"},
      {R"({"ok":false})", "transcription failed"},
      {"42", "transcription failed"},
      {"[1,2]", "transcription failed"},
      {R"({"ok":"true","error":""})", ""},
      {"Traceback (most recent call last):\n  boom\n", "Traceback (most recent call last):\n  boom"},
  };
  for (const auto& c : cases) {
    auto r = transcription_result(c.out, "err");
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error().status, 503) << c.out;
    EXPECT_EQ(r.error().message, c.sentence) << c.out;
  }
  EXPECT_EQ(effective_seconds(0), 1u);
  EXPECT_EQ(effective_seconds(6), 6u);
  EXPECT_EQ(effective_seconds(500), 120u);
}

}  // namespace
}  // namespace rez::voice

// How a transcriber's printed answer becomes the listening routes' answer,
// and the one-shot recording's length.
#include "artifacts/voice/listen.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::voice {
namespace {

// Successful output must come through with its unknown fields and their order intact, with the
// surrounding blanks gone.
TEST(ListenAnswers, TranscriberOutputBecomesTheAnswerOrA503) {
  auto ok = transcription_result(R"(  {"ok":true,"text":"hi","extra":1} )", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write(*ok), R"({"ok":true,"text":"hi","extra":1})");
  // Each case is an output that must fail, paired with the exact sentence expected. The last two
  // show an empty error kept as it is and plain text losing only its final newline.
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
    // The "err" passed as error output must not turn up in any sentence.
    auto r = transcription_result(c.out, "err");
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error().status, 503) << c.out;
    EXPECT_EQ(r.error().message, c.sentence) << c.out;
  }
  // The lower bound, an unchanged value and the upper bound.
  EXPECT_EQ(effective_seconds(0), 1u);
  EXPECT_EQ(effective_seconds(6), 6u);
  EXPECT_EQ(effective_seconds(500), 120u);
}

// The speech-to-text install: its interpreter must be there, its script is
// looked for but not needed.
TEST(ListenAnswers, SpeechToTextInstallIsFoundOrNamed) {
  rez::testing::TempDir d;
  auto keep = [](const char* k) { return env::text(k); };
  // The process environment is shared with other tests, so the old values are kept for the end.
  const auto home = keep("REZ_STT_HOME"), script = keep("REZ_STT_SCRIPT");
  env::set_process("REZ_STT_HOME", (d / "stt").c_str());
  env::set_process("REZ_STT_SCRIPT", (d / "missing.py").c_str());
  auto none = stt_locate();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 503);
  EXPECT_EQ(none.error().message,
            "speech-to-text not installed (expected " + (d / "stt/bin/python").string() + "). See tools/stt/README.md");
  // Existence is all that is checked; the file is never run.
  rez::testing::write_file(d / "stt/bin/python", "#!/bin/sh\n");
  rez::testing::write_file(d / "t.py", "#\n");
  auto found = stt_locate();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->python, d / "stt/bin/python");
  // Only the missing path is ruled out, because what is found instead depends on the tools folder.
  EXPECT_NE(found->script, (d / "missing.py").string());
  env::set_process("REZ_STT_SCRIPT", (d / "t.py").c_str());
  EXPECT_EQ(stt_locate()->script, (d / "t.py").string());
  // A variable that was unset before is unset again, not left empty.
  for (auto [k, v] : {std::pair{"REZ_STT_HOME", home}, std::pair{"REZ_STT_SCRIPT", script}})
    v ? env::set_process(k, v->c_str()) : env::unset_process(k);
}

}  // namespace
}  // namespace rez::voice

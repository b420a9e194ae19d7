// The speech routes' answers, called as the router calls them. The clip
// file is a real file in a temp cache; spd-say is a fake first on PATH that
// logs its arguments (no speech-dispatcher runs here).
#include "base/env/env.hpp"
#include "artifacts/tts/routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/testing/testing.hpp"
#include "control/api/files.hpp"
#include "artifacts/tts/tts.hpp"

namespace rez::tts {
namespace {

namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

// Sets an environment variable for the life of the object, then puts the old state back. It keeps
// the name as a bare pointer, so the name must outlive the object; the string literals used here
// do.
class EnvSet {
 public:
  EnvSet(const char* k, const std::string& v) : k_(k) {
    if (const char* o = std::getenv(k)) old_ = o;
    rez::env::set_process(k, v.c_str());
  }
  // An empty optional means the variable was not set before, so it is removed again rather than
  // left as an empty value.
  ~EnvSet() { old_ ? rez::env::set_process(k_, old_->c_str()) : rez::env::unset_process(k_); }

 private:
  const char* k_;
  std::optional<std::string> old_;
};

http::Headers range(const std::string& v) {
  http::Headers h;
  h.add("range", v);
  return h;
}

// The marker for an absent header lets the tables below compare presence and value in one check.
std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("<none>"));
}

TEST(ByteRangeAnswer, WholeFileOrOneRange) {
  rez::testing::TempDir d;
  std::string bytes;
  // The repeating alphabet makes a slice from a wrong offset show up: byte 9990 is 'g', because
  // 9990 % 26 is 6.
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  write_file(d / "f.wav", bytes);
  write_file(d / "empty.wav", "");
  // Each row names the slice of the file expected as the body. An end past the file is cut to its
  // last byte, a list of ranges is answered with its first one, and a range in another unit or
  // with stray bytes is ignored in favour of the whole file.
  struct Case {
    const char* file;
    std::optional<std::string> range;
    unsigned status;
    std::string content_range;
    std::size_t from, len;
  } cases[] = {
      {"f.wav", std::nullopt, 200, "<none>", 0, 10000},
      {"f.wav", "bytes=0-99", 206, "bytes 0-99/10000", 0, 100},
      {"f.wav", "bytes=9990-20000", 206, "bytes 9990-9999/10000", 9990, 10},
      {"f.wav", "bytes=-500", 206, "bytes 9500-9999/10000", 9500, 500},
      {"f.wav", "bytes= 0 - 99", 206, "bytes 0-99/10000", 0, 100},
      {"f.wav", "bytes=0-99,200-299", 206, "bytes 0-99/10000", 0, 100},
      {"f.wav", "items=0-5", 200, "<none>", 0, 10000},
      {"f.wav", "bytes=0-9\xc3\xa9", 200, "<none>", 0, 10000},
      {"empty.wav", std::nullopt, 200, "<none>", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = api::serve_byte_range(d / c.file, "audio/wav", c.range ? range(*c.range) : http::Headers{}, "gone");
    const std::string label = c.range.value_or("none");
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, bytes.substr(c.from, c.len)) << label;
    EXPECT_EQ(header(r, "content-range"), c.content_range) << label;
    EXPECT_EQ(header(r, "accept-ranges"), "bytes") << label;
    EXPECT_EQ(header(r, "content-type"), "audio/wav") << label;
  }
  // The last valid offset is 9999, so a range from 10000 selects nothing, and neither does a
  // suffix of zero bytes or a range that ends before it starts.
  for (std::string bad : {"bytes=10000-", "bytes=-0", "bytes=100-50"}) {
    auto r = api::serve_byte_range(d / "f.wav", "audio/wav", range(bad), "gone");
    EXPECT_EQ(r.status, 416u) << bad;
    EXPECT_EQ(r.body, R"({"error":"requested range lies outside the 10000-byte file"})") << bad;
  }
  // An empty file has no byte 0, so even the smallest range lies outside it.
  EXPECT_EQ(api::serve_byte_range(d / "empty.wav", "audio/wav", range("bytes=0-0"), "gone").body,
            R"({"error":"requested range lies outside the 0-byte file"})");
  // The caller's sentence comes first and the system's reason follows in brackets.
  auto missing = api::serve_byte_range(d / "nope.wav", "audio/wav", {}, "that one is gone");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"that one is gone [No such file or directory]"})");
  EXPECT_EQ(api::serve_byte_range(d.path(), "audio/wav", {}, "x").status, 404u) << "a folder";
}

// An open-ended range on a large file is cut to 2,097,152 bytes, so the last offset sent is
// 2097151. The total in content-range tells the client that more remains to be asked for.
TEST(ByteRangeAnswer, OneAnswerCarriesAtMostTwoMebibytes) {
  rez::testing::TempDir d;
  write_file(d / "big", std::string(5'000'000, 'z'));
  auto r = api::serve_byte_range(d / "big", "audio/ogg", range("bytes=0-"), "gone");
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(r.body.size(), 2'097'152u);
  EXPECT_EQ(header(r, "content-range"), "bytes 0-2097151/5000000");
}

// Separates a command that ran, whatever its exit code, from one that could not start or ran out
// of time. Only the latter two are errors, and the speak route builds its 503 sentence from them.
TEST(CommandRunner, FinishedRunsFailuresAndTimeOuts) {
  auto ran = api::run_with_limit("sh", {"-c", "echo out; echo err >&2; exit 1"}, 5);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 1) << "a non-zero exit is a finished run";
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");
  EXPECT_EQ(api::run_with_limit("no-such-program-here", {}, 5),
            std::unexpected(std::string("no-such-program-here: No such file or directory")));
  EXPECT_EQ(api::run_with_limit("sleep", {"30"}, 1), std::unexpected(std::string("sleep timed out after 1s")));
}

// Points the clip cache, the speech home and the program search path into a temp folder. Member
// order matters: the folder is built first because the others derive their values from it, and it
// is destroyed last, after the environment has been restored.
class SpeechRoutes : public ::testing::Test {
 protected:
  rez::testing::TempDir tmp;
  EnvSet cache{"XDG_CACHE_HOME", (tmp / "cache").string()};
  // This folder is never created, so no interpreter is found and the neural voice counts as not
  // installed.
  EnvSet home{"REZ_TTS_HOME", (tmp / "no-speech-home").string()};
  EnvSet path{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"};
  // The engine status is cached for the whole process, so an answer from another test's
  // environment would leak in without this.
  void SetUp() override { forget_status(); }
  void TearDown() override { forget_status(); }
  // Takes the script body without its shebang line. The file must be executable to be run as a
  // program.
  void fake_spd_say(const std::string& body) {
    write_file(tmp / "bin/spd-say", "#!/bin/sh\n" + body);
    ::chmod((tmp / "bin/spd-say").c_str(), 0755);
  }
};

TEST_F(SpeechRoutes, ClipNamesAreKeysWithOrWithoutWav) {
  const std::string key = "6b78de10ea22851584db2e87ff49b4ee";
  write_file(tmp / "cache/rez-zevireru/tts" / (key + ".wav"), "RIFF....WAVE");
  // The upper-case name passes the hex check but names a different file, so it gives 404 where the
  // two lower-case forms give 206.
  for (std::string name : {key + ".wav", key, std::string("6B78DE10EA22851584DB2E87FF49B4EE.wav")}) {
    auto r = clip_route(name, range("bytes=0-3"));
    EXPECT_EQ(r.status, name[0] == '6' && name[1] == 'B' ? 404u : 206u) << name;
    if (r.status == 206) EXPECT_EQ(r.body, "RIFF");
  }
  // In turn: 31 characters, 33 characters, a non-hex letter in a name of the right length, a
  // suffix that is not stripped, and a short name.
  for (std::string bad : {key.substr(1), key + "0", key.substr(1) + "g.wav", key + ".WAV", std::string("x.wav")}) {
    auto r = clip_route(bad, {});
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, R"({"error":"not a clip key"})");
  }
  const std::string other(32, 'a');
  EXPECT_EQ(clip_route(other, {}).body,
            "{\"error\":\"that clip has been pruned from the cache \u2014 ask for it again [No such file or directory]\"}");
}

TEST_F(SpeechRoutes, SayRefusesBlankTextAndBadBodies) {
  // Blank text is refused before an engine is looked for, so the sentence differs from the one for
  // a missing voice below.
  EXPECT_EQ(say_route("application/json", R"({"text":"   "})").status, 503u);
  EXPECT_EQ(say_route("application/json", R"({"text":"   "})").body, R"({"error":"nothing to speak"})");
  auto missing = say_route("application/json", R"({"voice":"x"})");
  EXPECT_EQ(missing.status, 422u) << missing.body;
  EXPECT_NE(missing.body.find("missing field `text`"), std::string::npos) << missing.body;
  EXPECT_EQ(say_route("application/json", R"({"text":"hi"})").body,
            "{\"error\":\"no neural voice is installed \u2014 run tools/tts/setup.sh (~90 MB, offline)\"}");
}

TEST_F(SpeechRoutes, SpeakWithoutANeuralVoiceUsesTheSystemVoice) {
  EXPECT_EQ(speak_route("application/json", R"({"text":"  "})").body, R"({"error":"nothing to speak"})");
  auto none = speak_route("application/json", R"({"text":"hi"})");
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.body,
            R"({"error":"spd-say: No such file or directory. Is speech-dispatcher installed and running?"})");

  // The fake appends one line per run with each argument in its own brackets, so a text split into
  // several arguments would be visible.
  fake_spd_say("for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$0.log\"; echo >> \"$0.log\"\n");
  // The rows cover a rate of 250 clamped to 100 with the text trimmed, a text that looks like an
  // option and a shell command yet stays one argument, and the extra flag for waiting.
  struct Case {
    const char* body;
    const char* args;
  } cases[] = {
      {R"({"text":" hello ","rate":250})", "[-r][100][--][hello]"},
      {R"({"text":"-x; rm -rf /","rate":-7,"extra":1})", "[-r][-7][--][-x; rm -rf /]"},
      {R"({"text":"hi","wait":true})", "[-r][0][-w][--][hi]"},
  };
  for (const auto& c : cases) {
    // The log is appended to, so it is cleared first to leave just this run's line.
    fs::remove(tmp / "bin/spd-say.log");
    auto r = speak_route("application/json", c.body);
    EXPECT_EQ(r.status, 200u) << c.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(read_file(tmp / "bin/spd-say.log"), std::string(c.args) + "\n") << c.body;
  }

  fs::remove(tmp / "bin/spd-say.log");
  EXPECT_EQ(speak_stop_route().body, R"({"ok":true})");
  EXPECT_EQ(read_file(tmp / "bin/spd-say.log"), "[-S]\n");
  fs::remove(tmp / "bin/spd-say");
  EXPECT_EQ(speak_stop_route().body, R"({"ok":true})") << "stop answers even without spd-say";
}

TEST_F(SpeechRoutes, EnginesAnswerTheStatus) {
  auto r = engines_route();
  EXPECT_EQ(r.status, 200u);
  // The hint opens with the reason for the fallback, here that nothing is set up.
  EXPECT_NE(r.body.find(R"("fallbackOnly":true,"setupHint":"The speech engine is not set up. Run)"), std::string::npos)
      << r.body;
  EXPECT_EQ(stt_setup_route().status, 501u);
}

}  // namespace
}  // namespace rez::tts

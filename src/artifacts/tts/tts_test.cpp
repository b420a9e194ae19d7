// The speech core against real child processes. The interpreter of the
// speech home is a fake (a shell script named bin/python that logs its
// arguments and answers "engines" and "say" as the synth script would);
// spd-say and paplay are fakes put first on PATH. No real voice runs here.
#include "base/env/env.hpp"
#include "artifacts/tts/tts.hpp"
#include "proc/alive/alive.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "artifacts/tts/shipped_voice.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/testing/testing.hpp"

namespace rez::tts {
namespace {

namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

// A PCM WAV: 16-bit mono at the rate, with the given data bytes.
std::string pcm(std::uint32_t rate, std::uint32_t data_len, std::uint16_t channels = 1, std::uint16_t bits = 16) {
  // RIFF numbers are little-endian, so the low byte goes first: 16000, which is 0x3E80, becomes
  // the bytes 80 3E.
  auto u16 = [](std::string& s, std::uint32_t v) {
    s.push_back(char(v & 0xff));
    s.push_back(char((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  std::string w = "RIFF";
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk with
  // its header and 8 of the data header make 36, plus the data. With the first 8 bytes the whole
  // header is 44 bytes, the offset the WAV cases below cut at.
  u32(w, 36 + data_len);
  w += "WAVEfmt ";
  u32(w, 16);
  // Format 1 is plain PCM.
  u16(w, 1);
  u16(w, channels);
  u32(w, rate);
  // Bytes per second, the divisor that turns a data length into playing time. At 16000 Hz, mono,
  // 16 bits it is 32000, so 16000 data bytes last 0.5 s.
  u32(w, rate * channels * bits / 8);
  u16(w, channels * bits / 8);
  u16(w, bits);
  w += "data";
  u32(w, data_len);
  w += std::string(data_len, '\x01');
  return w;
}

// The file is started directly as a program, so it needs both the shebang line and the execute
// bit.
void make_program(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// The fake interpreter. Its first argument is the script path; it logs the
// rest, one run per line, each argument in brackets.
constexpr const char* kFakePython = R"(
log="$FAKE_LOG"
shift
line=""
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$log"
case "$1" in
  engines)
    [ -n "$FAKE_ENGINES_FAIL" ] && { printf 'Traceback\n  oops\n\nModuleNotFoundError: piper\n\n' >&2; exit 1; }
    cat "$FAKE_ENGINES" ;;
  say)
    [ -n "$FAKE_SAY_SLEEP" ] && sleep "$FAKE_SAY_SLEEP"
    [ -n "$FAKE_SAY_FAIL" ] && { printf 'voice model missing\r\n' >&2; exit 2; }
    out=""
    while [ $# -gt 0 ]; do [ "$1" = "--out" ] && out="$2"; shift; done
    cp "$FAKE_WAV" "$out"
    if [ -n "$FAKE_SAY_GARBAGE" ]; then echo "loaded model"; else echo '{"seconds":0.25,"engine":"piper"}'; fi ;;
esac
)";

// Gives each test its own speech home, cache folder, search path and run log under one temporary
// folder, reached through environment variables. Variables must be changed through set() and
// unset(), since only those record the old value that TearDown() puts back.
class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home/bin");
    fs::create_directories(tmp / "path");
    make_program(tmp / "home/bin/python", kFakePython);
    write_file(tmp / "synth.py", "# the synth script; the fake interpreter never reads it\n");
    // This clip lasts 16000 / 32000 = 0.5 s, while the fake "say" answer claims 0.25 s. A test can
    // therefore tell a time taken from the script's answer from one read out of the file.
    write_file(tmp / "clip.wav", pcm(16000, 16000));
    // The voice that is not installed comes first, so picking the first installed voice (lessac)
    // gives a different result from picking the first in the list (amy).
    engines(R"({"engines":[{"id":"piper","name":"Piper","available":true,"quality":"good",
                "voices":[{"id":"amy","label":"Amy","installed":false},{"id":"lessac","label":"Lessac","installed":true}]}]})");
    set("REZ_TTS_HOME", (tmp / "home").string());
    set("REZ_TTS_SCRIPT", (tmp / "synth.py").string());
    set("XDG_CACHE_HOME", (tmp / "cache").string());
    set("FAKE_LOG", (tmp / "log").string());
    set("FAKE_ENGINES", (tmp / "engines.json").string());
    set("FAKE_WAV", (tmp / "clip.wav").string());
    set("PATH", (tmp / "path").string() + ":/usr/bin:/bin");
    // The fake script tests these for being non-empty, so a value inherited from the caller's
    // shell would change its behaviour.
    for (const char* v : {"FAKE_ENGINES_FAIL", "FAKE_SAY_SLEEP", "FAKE_SAY_FAIL", "FAKE_SAY_GARBAGE", "REZ_AUDIO_ENGINE"})
      unset(v);
    // The status is cached for the whole process; without this a test could be served the engines
    // of the test before it. It comes after the variables are set, so the next status() sees this
    // test's setup.
    forget_status();
  }
  void TearDown() override {
    // A player may still be running if a test ended early; it is stopped while the temporary
    // folder still exists.
    stop_playback();
    // A variable that was absent before the test is removed again, not set to an empty string,
    // which a program could read differently.
    for (auto& [k, v] : saved) v ? rez::env::set_process(k.c_str(), v->c_str()) : rez::env::unset_process(k.c_str());
    forget_status();
  }
  void set(const std::string& k, const std::string& v) {
    remember(k);
    rez::env::set_process(k.c_str(), v.c_str());
  }
  void unset(const std::string& k) {
    remember(k);
    rez::env::unset_process(k.c_str());
  }
  void remember(const std::string& k) {
    // Only the first call for a name records anything. REZ_TTS_HOME, for example, is set in
    // SetUp() and again inside some tests; saving the second time would store the test's own path
    // as the value to restore.
    if (saved.count(k)) return;
    const char* v = std::getenv(k.c_str());
    // The text is copied because the pointer from getenv may not survive a later change of the
    // environment. None stands for a variable that was not set at all.
    saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // The fake interpreter prints this file on each "engines" run, so new content shows only once
  // the cached status has expired or been forgotten.
  void engines(const std::string& json) { write_file(tmp / "engines.json", json); }
  // One entry per run of the fake interpreter, oldest first, such as "[engines]". With no log file
  // yet the list is empty.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream f(tmp / "log");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

  rez::testing::TempDir tmp;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST(SpeechKey, KeysAreFixedByEngineVoiceSpeedAndText) {
  // The key is written out in full because it names files that outlive the process: if the formula
  // changed, clips already in a cache would no longer be found.
  EXPECT_EQ(cache_key("piper", "", 1.0f, "abc"), "6b78de10ea22851584db2e87ff49b4ee");
  // Each part and the separators count; the speed is read to two decimals.
  EXPECT_NE(cache_key("piper", "a", 1.0f, "bc"), cache_key("piper", "ab", 1.0f, "c"));
  // With two decimals 1.001 is written as 1.00 and shares the key, while 1.01 below stays
  // distinct.
  EXPECT_EQ(cache_key("piper", "", 1.001f, "abc"), cache_key("piper", "", 1.0f, "abc"));
  EXPECT_NE(cache_key("piper", "", 1.01f, "abc"), cache_key("piper", "", 1.0f, "abc"));
  EXPECT_EQ(cache_key("x", "y", 0.5f, "").size(), 32u);
}

TEST_F(Speech, ClipPathsOnlyForThirtyTwoHexDigits) {
  const std::string good = "6b78de10ea22851584db2e87ff49b4ee";
  EXPECT_EQ(clip_path(good), tmp / "cache/rez-zevireru/tts" / (good + ".wav"));
  EXPECT_TRUE(clip_path("6B78DE10EA22851584DB2E87FF49B4EE"));
  // The bad keys have 31 digits, 33 digits, 32 characters with a "g", and "../" plus 29 digits,
  // which is again 32 characters. The last two show that the length alone does not decide; the
  // characters are checked too.
  for (std::string bad : {good.substr(1), good + "0", good.substr(1) + "g", std::string("../") + good.substr(3),
                          std::string()})
    EXPECT_FALSE(clip_path(bad)) << bad;
  EXPECT_FALSE(fs::exists(tmp / "cache")) << "looking a clip up creates nothing";
}

TEST(SpeechWav, PlayingTimeFromTheChunks) {
  const std::string plain = pcm(16000, 32000);
  // The extra chunk goes in at offset 36, right after the fmt chunk. It declares 3 bytes, but
  // chunks are padded to an even length, so a reader that steps over only 3 lands on the pad byte
  // and misses "data".
  std::string list = plain.substr(0, 36) + "LIST" + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0') +
                     plain.substr(36);  // an odd chunk and its pad byte
  // The header still declares 32000 bytes but only 16000 follow. The time comes from the bytes
  // present: 16000 / 32000 = 0.5 s.
  std::string short_data = pcm(16000, 32000).substr(0, 44 + 16000);  // declares more than it holds
  // Two channels at 8000 Hz again make 8000 * 2 * 2 = 32000 bytes per second, so the channel count
  // has to enter the sum to reach 1.0 s.
  std::string stereo = pcm(8000, 32000, 2, 16);
  // A rate of 0 gives 0 bytes per second, which must end as none and not as a division by zero.
  std::string no_rate = pcm(0, 100);
  // At 36 + 8 + 8 = 52 bytes this is longer than a full header, so it is turned down for lacking a
  // data chunk and not for being short.
  std::string no_data = plain.substr(0, 36) + "junk" + std::string("\x08\0\0\0", 4) + std::string(8, 'x');
  struct Case {
    const char* name;
    std::string wav;
    std::optional<float> seconds;
  } cases[] = {
      {"plain", plain, 1.0f},
      {"odd chunk skipped", list, 1.0f},
      {"data cut at the end", short_data, 0.5f},
      {"stereo", stereo, 1.0f},
      {"rate 0", no_rate, std::nullopt},
      {"no data chunk", no_data, std::nullopt},
      {"too short", plain.substr(0, 43), std::nullopt},
      {"not RIFF", "RIFX" + plain.substr(4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wav_seconds_of(c.wav), c.seconds) << c.name;
}

TEST(SpeechCache, PruningDeletesTheOldestWhileOverTheLimit) {
  rez::testing::TempDir d;
  const auto now = fs::file_time_type::clock::now();
  const char* names[] = {"old.wav", "mid.txt", "new.part.wav", "newest.wav"};
  for (int i = 0; i < 4; ++i) {
    write_file(d / names[i], std::string(100, 'x'));
    // The times are set by hand, from 4 hours ago down to 1, because files written in quick
    // succession can share a timestamp and would then have no sure order.
    fs::last_write_time(d / names[i], now - std::chrono::hours(4 - i));
  }
  fs::create_directories(d / "sub");
  write_file(d / "sub/big.wav", std::string(1000, 'x'));  // folders are not counted or entered
  prune_cache(d.path(), 400);
  EXPECT_TRUE(fs::exists(d / "old.wav")) << "400 bytes is not over the limit";
  // 400 bytes are over 250, so old.wav goes (300 left), then mid.txt (200 left), and there it
  // stops. Text and partial files count and are deleted like finished clips.
  prune_cache(d.path(), 250);
  EXPECT_FALSE(fs::exists(d / "old.wav"));
  EXPECT_FALSE(fs::exists(d / "mid.txt"));
  EXPECT_TRUE(fs::exists(d / "new.part.wav"));
  EXPECT_TRUE(fs::exists(d / "newest.wav"));
  EXPECT_TRUE(fs::exists(d / "sub/big.wav"));
  prune_cache(d / "missing", 0);  // silently nothing
}

TEST_F(Speech, ScriptRunsGiveOutputOrOneSentence) {
  make_program(tmp / "p", R"(
case "$1" in
  ok) printf 'out' ;;
  fail) printf 'first\n  the last words  \r\n \n' >&2; exit 1 ;;
  quiet) exit 4 ;;
  slow) sleep 30 ;;
esac
)");
  // A failure is told by the last line of standard error that is not blank, trimmed: "fail" prints
  // several lines and yields "the last words". A failing run that printed nothing there gives "no
  // output", and one past its limit is reported as timed out.
  struct Case {
    const char* arg;
    std::uint64_t limit;
    bool ok;
    std::string text;  // the output, or the failure's sentence
  } cases[] = {
      {"ok", 5, true, "out"},
      {"fail", 5, false, "the last words"},
      {"quiet", 5, false, "no output"},
      {"slow", 1, false, "the speech engine timed out after 1s"},
  };
  for (const auto& c : cases) {
    auto got = run_engine(EngineRun{tmp / "p", {c.arg}, c.limit});
    // This must stop the test on a mismatch, since the next line reads either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.arg;
    EXPECT_EQ(c.ok ? *got : got.error(), c.text) << c.arg;
  }
  // A program that cannot be started comes back as an ordinary error value, with the path and the
  // system's own message.
  auto missing = run_engine(EngineRun{tmp / "nope", {}, 5});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (tmp / "nope").string() + ": No such file or directory");
}

TEST_F(Speech, StatusWithoutASpeechHomeIsTheFallback) {
  set("REZ_TTS_HOME", (tmp / "nowhere").string());
  // The hint is the reason given to the fallback followed by the fixed setup sentence.
  const std::string hint =
      "The speech engine is not set up. Run tools/tts/setup.sh for a neural voice (~90 MB, offline).";
  // The whole JSON text is compared, so the order of the fields, their camel-case names and null
  // for absent values are all part of what is checked.
  EXPECT_EQ(json::to_json(status()),
            R"x({"engines":[{"id":"speech-dispatcher","name":"speech-dispatcher (espeak)","available":false,)x"
            R"x("quality":"basic","voices":[],"note":"The system voice. Robotic, but always there."}],)x"
            R"x("active":null,"activeVoice":null,"fallbackOnly":true,"setupHint":")x" +
                hint + R"x("})x");
  // With spd-say found, the system voice is the active one.
  make_program(tmp / "path/spd-say", "exit 0\n");
  // The status without spd-say is still cached and would be returned again for up to a minute.
  forget_status();
  const SpeechStatus s = status();
  EXPECT_EQ(s.active, "speech-dispatcher");
  EXPECT_TRUE(s.engines.back().available);
}

TEST_F(Speech, StatusReadsTheScriptsEnginesOnceAMinute) {
  // Time moves only through advance() here, so the one-minute limit can be tested to the
  // millisecond without waiting.
  rez::clock::ManualMonotonic mono;
  SpeechStatus s = status();
  ASSERT_EQ(s.engines.size(), 2u);
  EXPECT_EQ(s.engines[0].id, "piper");
  EXPECT_EQ(s.engines[0].note, "");
  EXPECT_EQ(s.engines[1].id, "speech-dispatcher");
  EXPECT_EQ(s.active, "piper");
  EXPECT_EQ(s.active_voice, "lessac") << "the first installed voice";
  EXPECT_FALSE(s.fallback_only);
  EXPECT_EQ(s.setup_hint, std::nullopt);
  EXPECT_EQ(runs(), std::vector<std::string>{"[engines]"});

  mono.advance(59'999);
  status();
  EXPECT_EQ(runs().size(), 1u) << "59 whole seconds: the cached status";
  // Now exactly 60000 ms have passed since the first run, and the cached status has expired.
  mono.advance(1);
  status();
  EXPECT_EQ(runs().size(), 2u);

  // An engine that is not basic wins over a basic one listed earlier, and its first voice is taken
  // when none is installed ("af"). A run that fails or prints no JSON makes the status a fallback
  // with a hint; JSON that lists nothing usable leaves active empty but is not a fallback.
  struct Case {
    const char* name;
    std::string engines;  // empty: the run fails
    std::optional<std::string> active, voice;
    bool fallback;
    std::optional<std::string> hint;
  } cases[] = {
      {"a basic engine first gives way", R"({"engines":[{"id":"espeak","name":"e","available":true,"quality":"basic"},
         {"id":"kokoro","name":"k","available":true,"quality":"good","voices":[{"id":"af","label":"A","installed":false}]}]})",
       "kokoro", "af", false, std::nullopt},
      {"nothing available", R"({"engines":[{"id":"piper","name":"p","available":false,"quality":"good"}]})", std::nullopt,
       std::nullopt, false, std::nullopt},
      {"an engine without its quality reads as no list", R"({"engines":[{"id":"piper","name":"p","available":true}]})",
       std::nullopt, std::nullopt, false, std::nullopt},
      {"not JSON", "Traceback", std::nullopt, std::nullopt, true,
       "The speech engine gave no answer: expected value at line 1 column 1. " + std::string(kSetupHint)},
      {"the run fails", "", std::nullopt, std::nullopt, true,
       "The speech engine failed to start: ModuleNotFoundError: piper. " + std::string(kSetupHint)},
  };
  for (const auto& c : cases) {
    // The failure switch stays on until TearDown(), so the case without engines has to remain the
    // last one.
    if (c.engines.empty())
      set("FAKE_ENGINES_FAIL", "1");
    else
      engines(c.engines);
    // The clock stands still during these cases, so without this each of them would see the first
    // status again.
    forget_status();
    s = status();
    EXPECT_EQ(s.active, c.active) << c.name;
    EXPECT_EQ(s.active_voice, c.voice) << c.name;
    EXPECT_EQ(s.fallback_only, c.fallback) << c.name;
    EXPECT_EQ(s.setup_hint, c.hint) << c.name;
    EXPECT_EQ(s.engines.back().id, "speech-dispatcher") << c.name;
  }
}

TEST_F(Speech, SynthesisRunsTheScriptOnceAndThenServesTheCache) {
  const std::string key = "6b78de10ea22851584db2e87ff49b4ee";
  const fs::path dir = tmp / "cache/rez-zevireru/tts";
  // The spaces around the text are trimmed before the key is made, hence the same key as for
  // "abc". The empty voice is a choice of its own and is not replaced by the status's "lessac".
  auto first = synthesize(SayBody{" abc ", "piper", "", 1.0f});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::to_json(*first), R"({"key":")" + key + R"(","url":"/api/tts/clip/)" + key +
                                       R"(.wav","seconds":0.25,"engine":"piper","voice":"","cached":false})");
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);  // the status, then the clip
  // The text reaches the script through a file and not as an argument. The script writes to a
  // ".part.wav" name, so the final name, which counts as a cache hit, does not appear while a clip
  // is still being made.
  EXPECT_EQ(r[1], "[say][--text-file][" + (dir / (key + ".txt")).string() + "][--out][" +
                      (dir / (key + ".part.wav")).string() + "][--engine][piper][--voice][][--speed][1.00]");
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), key + ".wav") << "no text or partial file is left";

  auto again = synthesize(SayBody{"abc", "piper", "", 1.0f});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cached);
  // The script does not run for a cached clip, so its 0.25 is not available; 16000 data bytes at
  // 32000 per second give 0.5.
  EXPECT_EQ(again->seconds, 0.5f) << "read from the clip itself";
  EXPECT_EQ(runs().size(), 2u);
}

// Speed is held between 0.50 and 2.00 before it is used, so 3.0 runs as 2.00 and 0.0 as 0.50, and
// the key is made from the limited value. Requests for 2.0 and 3.0 thus share one clip.
TEST_F(Speech, SynthesisChoosesEngineVoiceAndSpeed) {
  struct Case {
    const char* name;
    SayBody req;
    std::string args;  // what follows --engine
    std::string key_engine, key_voice, key_speed;
  } cases[] = {
      {"the status's choice", SayBody{"hi", std::nullopt, std::nullopt, 1.0f}, "[lessac]", "piper", "lessac", "1.00"},
      {"fast is 2.00", SayBody{"hi", "piper", "amy", 3.0f}, "[amy][--speed][2.00]", "piper", "amy", "2.00"},
      {"slow is 0.50", SayBody{"hi", "piper", "amy", 0.0f}, "[amy][--speed][0.50]", "piper", "amy", "0.50"},
      {"the system voice runs as auto", SayBody{"hi", "speech-dispatcher", "", 1.0f}, "[auto]", "speech-dispatcher",
       "", "1.00"},
  };
  for (const auto& c : cases) {
    // Starting with an empty log makes the last line belong to this case. Each case has a
    // different key, so none is answered from the cache and a "say" run is always logged.
    std::filesystem::remove(tmp / "log");
    auto clip = synthesize(c.req);
    ASSERT_TRUE(clip) << c.name << ": " << clip.error();
    const std::string last = runs().back();
    EXPECT_NE(last.find(c.args), std::string::npos) << c.name << ": " << last;
    const float speed = std::stof(c.key_speed);
    EXPECT_EQ(clip->key, cache_key(c.key_engine, c.key_voice, speed, "hi")) << c.name;
  }
  // The script's engine wins in the answer; the key keeps the request's.
  auto sd = synthesize(SayBody{"other", "speech-dispatcher", "", 1.0f});
  ASSERT_TRUE(sd);
  // The system voice was asked for and the script ran with "auto"; the fake answers that piper
  // spoke. Keeping the request's engine in the key lets the same request find its clip again.
  EXPECT_EQ(sd->engine, "piper");
  EXPECT_EQ(sd->key, cache_key("speech-dispatcher", "", 1.0f, "other"));
}

TEST_F(Speech, SynthesisFailuresLeaveNoFiles) {
  const fs::path dir = tmp / "cache/rez-zevireru/tts";
  // Text of nothing but white space is empty once trimmed and is refused before any program
  // starts.
  EXPECT_EQ(synthesize(SayBody{" \t\n", "piper", "", 1.0f}), std::unexpected(std::string("nothing to speak")));
  EXPECT_FALSE(fs::exists(tmp / "log")) << "nothing ran";

  set("FAKE_SAY_FAIL", "1");
  EXPECT_EQ(synthesize(SayBody{"abc", "piper", "", 1.0f}), std::unexpected(std::string("voice model missing")));
  // The text file written for the script has to go as well when the run fails, not only the
  // partial clip.
  EXPECT_TRUE(fs::is_empty(dir));
  unset("FAKE_SAY_FAIL");

  set("FAKE_SAY_GARBAGE", "1");
  // The fake copies the WAV into place before it prints its unreadable answer. A finished output
  // file is therefore not enough; without a readable answer no clip may appear under the key.
  auto garbage = synthesize(SayBody{"abc", "piper", "", 1.0f});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "the speech engine returned something unreadable: expected value at line 1 column 1");
  EXPECT_FALSE(fs::exists(dir / "6b78de10ea22851584db2e87ff49b4ee.wav"));
  EXPECT_FALSE(fs::exists(dir / "6b78de10ea22851584db2e87ff49b4ee.txt"));
  unset("FAKE_SAY_GARBAGE");

  set("REZ_TTS_HOME", (tmp / "nowhere").string());
  // The cached status is not forgotten here and may still list piper, so the refusal has to come
  // from looking at the speech home itself.
  EXPECT_EQ(synthesize(SayBody{"abc", "piper", "", 1.0f}),
            std::unexpected(std::string("no neural voice is installed — run tools/tts/setup.sh (~90 MB, offline)")));
}

TEST_F(Speech, TwoRequestsForOneClipRunTheScriptOnce) {
  status();  // the engines run is not part of the race
  set("FAKE_SAY_SLEEP", "0.5");
  // Both results start as errors, so a thread that stored nothing would fail the check below. Each
  // thread writes only its own variable, and both are read after the joins.
  Result<SpeechClip, std::string> a = std::unexpected(std::string()), b = a;
  // The fake sleeps half a second inside "say", which keeps the first request busy while the
  // second arrives. The second has to wait for that clip instead of starting a run of its own.
  std::thread t1([&] { a = synthesize(SayBody{"same", "piper", "", 1.0f}); });
  std::thread t2([&] { b = synthesize(SayBody{"same", "piper", "", 1.0f}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->cached, b->cached) << "one made it, the other found it";
  EXPECT_EQ(runs().size(), 2u) << "the engines run and one say";
}

TEST_F(Speech, PlaybackRunsTheFirstPlayerAndStopEndsItsGroup) {
  // The name holds a space, a semicolon and a command substitution. Passed through a shell it
  // would be split up or would run touch; passed as a plain argument it arrives unchanged.
  const fs::path wav = tmp / "a clip; $(touch pwned).wav";
  write_file(wav, pcm(16000, 100));
  EXPECT_EQ(play(wav).error().message,
            "no audio player found — paplay, pw-play or aplay is needed to play the voice");
  // paplay logs its arguments, then waits with a child of its own.
  make_program(tmp / "path/paplay", "printf '%s\\n' \"$#:$1\" > \"$FAKE_LOG\"\nsleep 30 &\necho $! > \"$FAKE_LOG.child\"\nwait\n");
  make_program(tmp / "path/aplay", "echo aplay > \"$FAKE_LOG\"\n");
  ASSERT_TRUE(play(wav));
  // play() returns while the player is still starting, so the test polls for up to 200 * 10 ms = 2
  // s. The fake writes its log before the child's id, so once the id is there the log can be read
  // too.
  for (int i = 0; i < 200 && read_file(tmp / "log.child").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(tmp / "log"), "1:" + wav.string() + "\n") << "the path is one argument";
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  const pid_t child = std::stoi(read_file(tmp / "log.child"));
  // Signal 0 is not delivered; the call only tells whether the process exists.
  EXPECT_EQ(::kill(child, 0), 0);
  // The sleeping child is in the player's process group. Killing the shell alone would leave it
  // running for the rest of its 30 s.
  stop_playback();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // kill() with signal 0 still succeeds on a zombie, so it could not serve as the check here.
    gone = !rez::process::is_alive(static_cast<std::uint32_t>(child));  // a zombie not yet collected is gone
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the player's own child ends with it";
  stop_playback();  // nothing held: no effect
}

// The synth script shipped in the tools folder, with the real Python and
// espeak-ng: it lists itself as a basic engine with its two voices, and a
// clip is a real WAV in the cache that plays for a while.
TEST_F(Speech, TheShippedSynthScriptListsAndSpeaksWithEspeak) {
  // From here on the speech home in the temporary folder is the real one; the script variable and
  // the cached status must follow before status() is asked.
  auto script = rez::tts::testing::use_shipped_voice(tmp / "home");
  ASSERT_TRUE(script) << script.error().message;
  set("REZ_TTS_SCRIPT", script->string());
  unset("REZ_ESPEAK_VOICES");
  forget_status();

  const SpeechStatus st = status();
  ASSERT_EQ(st.engines.size(), 2u);
  EXPECT_EQ(st.engines[0].id, "espeak-ng");
  EXPECT_TRUE(st.engines[0].available);
  EXPECT_EQ(st.engines[0].voices.size(), 2u);
  // A basic engine is still chosen when no better one is available, and as it comes from the
  // script this does not count as a fallback.
  EXPECT_EQ(st.active, "espeak-ng");
  EXPECT_EQ(st.active_voice, "en");
  EXPECT_FALSE(st.fallback_only);

  for (const char* voice : {"en+f3", "a voice it lacks"}) {
    auto clip = synthesize(SayBody{"Push the LED into row 10 " + std::string(voice), std::nullopt, std::string(voice), 1.0f});
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->engine, "espeak-ng");
    // A voice the engine lacks is not an error: the script speaks with "en", and the answer names
    // the voice really used, not the one requested.
    EXPECT_EQ(clip->voice, std::string(voice) == "en+f3" ? "en+f3" : "en");
    EXPECT_GT(clip->seconds, 0.5f);
    auto path = clip_path(clip->key);
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(*path).substr(0, 4), "RIFF");
    auto played = wav_seconds(*path);
    ASSERT_TRUE(played);
    // The length the script reports and the one worked out from the WAV chunks must agree to
    // within 10 ms, since a new clip gives the first and a cached one the second.
    EXPECT_NEAR(*played, clip->seconds, 0.01f);
  }
}

}  // namespace
}  // namespace rez::tts

// The audio engine module against a loopback stub of the audio.cpp server
// (a small HTTP listener in this test that logs what it was asked and
// answers as the engine would), and a fake server program (a Python script
// given as REZ_AUDIOCPP_BIN) for the managed start. No real engine runs.
#include "base/env/env.hpp"
#include "artifacts/audiocpp/audiocpp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"

namespace rez::audiocpp {
namespace {

namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

// Sets or unsets one environment variable for a scope and puts the earlier state back at its end,
// including "not set". Two objects for the same variable unwind in reverse order, so the oldest
// value is the one left. The environment belongs to the whole process, so the value is also seen
// by other threads and by child programs.
class EnvSet {
 public:
  EnvSet(const char* k, std::optional<std::string> v) : k_(k) {
    if (const char* o = std::getenv(k)) old_ = o;
    v ? rez::env::set_process(k, v->c_str()) : rez::env::unset_process(k);
  }
  ~EnvSet() { old_ ? rez::env::set_process(k_, old_->c_str()) : rez::env::unset_process(k_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* k_;
  std::optional<std::string> old_;
};

struct Asked {
  std::string method, target, body;
};
struct Reply {
  unsigned status = 200;
  std::string body;
};

// The speech engine's stand-in on loopback: the test's handler answers
// each request, and every request is kept.
class EngineStub {
 public:
  using Handler = std::function<Reply(const Asked&)>;
  explicit EngineStub(Handler h)
      : http_([h = std::move(h)](const testing::HttpStub::Seen& s) {
          // The reason is always "X", so an expected text such as "404 Not Found" can only come
          // from the module's own table, not from the wire.
          const Reply r = h(Asked{s.method, s.target, s.body});
          return testing::HttpStub::Reply{static_cast<int>(r.status), "application/json", r.body, "X"};
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::uint16_t port() const { return http_.port(); }
  std::vector<Asked> asked() const {
    std::vector<Asked> out;
    for (const auto& s : http_.seen()) out.push_back(Asked{s.method, s.target, s.body});
    return out;
  }
  // Health probes are left out because their number depends on how the calls under test are built,
  // which the request checks do not care about.
  std::vector<Asked> asked_except_health() const {
    std::vector<Asked> out;
    for (auto& a : asked())
      if (a.target != "/health") out.push_back(a);
    return out;
  }

 private:
  testing::HttpStub http_;
};

// Healthy on /health and 404 elsewhere: enough for tests that only need ensure_running to be
// content.
Reply healthy_engine(const Asked& a) {
  if (a.target == "/health") return {200, R"({"status":"ok"})"};
  return {404, "no"};
}

// Covers settings that need no engine: the port taken from a URL, the managed switch, the engine
// name and the podcast voices.
TEST(AudioEngineSettings, PortTextAndManagedMode) {
  struct Case {
    const char* url;
    Port port;
  } cases[] = {
      {"http://127.0.0.1:8081", {"8081", 8081}},
      {"http://127.0.0.1:9000", {"9000", 9000}},
      {"http://127.0.0.1:9000/", {"9000", 9000}},
      {"http://127.0.0.1", {"8081", 8081}},  // never "//127.0.0.1"
      {"localhost", {"8081", 8081}},
      {"http://127.0.0.1:99999", {"8081", 8081}},
  };
  for (const auto& c : cases) EXPECT_EQ(port_of(c.url), c.port) << c.url;

  // Only the exact "0" may switch managed mode off; words that merely look negative must not.
  for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"0", false}, {"false", true}, {"no", true}, {"", true}}) {
    EnvSet m("REZ_AUDIOCPP_MANAGED", value);
    EXPECT_EQ(managed(), on) << value.value_or("unset");
  }
  {
    EnvSet e("REZ_AUDIO_ENGINE", "AudioCpp");
    EXPECT_TRUE(engine_is_audiocpp());
  }
  EnvSet v1("REZ_AUDIOCPP_PODCAST_VOICE1", "x");
  // With the second voice unset, the first is expected twice.
  EnvSet v2("REZ_AUDIOCPP_PODCAST_VOICE2", std::nullopt);
  EXPECT_EQ(podcast_voices(), std::pair(std::string("x"), std::string("x")));
  // Declared on top of v2, this overrides the same variable and is undone first.
  EnvSet v2b("REZ_AUDIOCPP_PODCAST_VOICE2", "y");
  EXPECT_EQ(podcast_voices(), std::pair(std::string("x"), std::string("y")));
}

// Whether the engine can be offered: its program (anything at the path,
// links followed), else attach mode.
TEST(AudioEngineSettings, AvailableWithoutStartingAnything) {
  testing::TempDir d;
  write_file(d / "server", "x");
  fs::create_directories(d / "folder");
  // The link's target is never created, so the link exists but leads nowhere and must count as
  // absent.
  fs::create_symlink(d / "gone", d / "dangling");
  struct Case {
    std::optional<std::string> bin;
    std::optional<std::string> managed;
    bool available;
  } cases[] = {
      {(d / "server").string(), std::nullopt, true}, {(d / "server").string(), "1", true},
      {(d / "folder").string(), std::nullopt, true}, {(d / "nothing").string(), std::nullopt, false},
      {(d / "nothing").string(), "0", true},         {(d / "dangling").string(), std::nullopt, false},
      {"", std::nullopt, false},                     {(d / "nothing").string(), "00", false},
      {(d / "nothing").string(), " 0", false},       {(d / "nothing").string(), "false", false},
  };
  // The "0" row is true although nothing is at the path, since attach mode needs no binary. "00",
  // " 0" and "false" do not select that mode, so those rows need the file and fail.
  for (const auto& c : cases) {
    EnvSet b("REZ_AUDIOCPP_BIN", c.bin);
    EnvSet m("REZ_AUDIOCPP_MANAGED", c.managed);
    EXPECT_EQ(available(), c.available) << c.bin.value_or("unset") << " " << c.managed.value_or("unset");
  }
}

// Adds one missing piece at a time, so each call gets one step further through ensure_running and
// shows the next refusal, from mode to binary to config to port.
TEST(AudioEngineServer, RefusalsBeforeAnythingStarts) {
  rez::testing::TempDir tmp;
  // Stays up for the whole test: it is reachable but never healthy, and it also serves as the
  // foreign holder of the port.
  EngineStub unhealthy([](const Asked&) { return Reply{503, R"({"status":"loading"})"}; });
  EnvSet url("REZ_AUDIOCPP_URL", unhealthy.url());
  {
    EnvSet m("REZ_AUDIOCPP_MANAGED", "0");
    EXPECT_EQ(ensure_running().error(),
              "no audio engine is reachable at " + unhealthy.url() +
                  " (attach mode, REZ_AUDIOCPP_MANAGED=0) — start the Audio Engine app, or unset "
                  "REZ_AUDIOCPP_MANAGED to let rez run its own");
  }
  // Both paths are set before the files exist, so the first refusal is about the binary.
  EnvSet bin("REZ_AUDIOCPP_BIN", (tmp / "server").string());
  EnvSet config("REZ_AUDIOCPP_CONFIG", (tmp / "server.json").string());
  EXPECT_EQ(ensure_running().error(),
            "audio.cpp server binary not found at " + (tmp / "server").string() + " — set REZ_AUDIOCPP_BIN or run setup");
  // If this script ever ran, it would leave "server.ran" beside itself, which is how the test
  // would notice an unwanted start.
  write_file(tmp / "server", "#!/bin/sh\ntouch \"$0.ran\"\n");
  ::chmod((tmp / "server").c_str(), 0755);
  EXPECT_EQ(ensure_running().error(), "audio.cpp config not found at " + (tmp / "server.json").string() +
                                          " — set REZ_AUDIOCPP_CONFIG or run setup");
  write_file(tmp / "server.json", "{}");
  // Something else holds the port and does not answer as healthy.
  auto busy = ensure_running();
  ASSERT_FALSE(busy);
  // Only the port number is looked for here, not the full sentence.
  EXPECT_NE(busy.error().find("port " + std::to_string(unhealthy.port())), std::string::npos) << busy.error();
  EXPECT_FALSE(fs::exists(tmp / "server.ran")) << "nothing was started";
  stop();  // nothing held: no effect

  // A healthy engine is used as it is, in either mode, whatever is installed.
  EngineStub up(&healthy_engine);
  // Overrides the unhealthy URL for the rest of the test. The health check comes before every
  // other one, so neither the files nor the mode set below matter any more.
  EnvSet url2("REZ_AUDIOCPP_URL", up.url());
  EXPECT_TRUE(ensure_running());
  EnvSet m("REZ_AUDIOCPP_MANAGED", "0");
  EXPECT_TRUE(ensure_running());
}

// Runs a real child process through the whole cycle: three callers at once, one start, a healthy
// answer, then stop.
TEST(AudioEngineServer, ManagedServerStartsOnceAndStopsWithTheService) {
  rez::testing::TempDir tmp;
  // The fake server logs its arguments and working folder, then answers
  // GET /health on the port it was given.
  write_file(tmp / "server", R"(#!/usr/bin/env python3
import http.server, os, sys
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(" ".join(sys.argv[1:]) + "|" + os.getcwd() + "\n")
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"status":"ok"}'
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
port = int(sys.argv[sys.argv.index("--port") + 1])
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)");
  ::chmod((tmp / "server").c_str(), 0755);
  write_file(tmp / "server.json", "{}");
  // The server is started with this folder as its working directory, so it has to exist before the
  // spawn.
  fs::create_directories(tmp / "home");
  // A port that is free now.
  std::uint16_t port;
  {
    // The stub is there only to obtain a port number; it is gone at the end of the block, which
    // frees the port for the fake server.
    EngineStub probe(&healthy_engine);
    port = probe.port();
  }
  EnvSet url("REZ_AUDIOCPP_URL", "http://127.0.0.1:" + std::to_string(port));
  EnvSet bin("REZ_AUDIOCPP_BIN", (tmp / "server").string());
  EnvSet config("REZ_AUDIOCPP_CONFIG", (tmp / "server.json").string());
  EnvSet home("REZ_AUDIOCPP_HOME", (tmp / "home").string());
  // The fake server inherits this variable and opens the named file for appending, so every start
  // would add a line of its own.
  EnvSet log("FAKE_LOG", (tmp / "log").string());
  EnvSet managed_on("REZ_AUDIOCPP_MANAGED", std::nullopt);

  std::vector<std::thread> callers;
  // Filled with errors beforehand, so a caller that never stored its result fails the check. Each
  // thread writes only its own element and the vector does not grow, so no lock is needed.
  std::vector<Result<void, std::string>> got(3, std::unexpected(std::string("not run")));
  for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { got[i] = ensure_running(); });
  for (auto& t : callers) t.join();
  for (auto& g : got) EXPECT_TRUE(g) << (g ? "" : g.error());
  // Comparing the whole file checks the arguments, the working folder and the number of starts at
  // once; a second start would add a second line.
  EXPECT_EQ(read_file(tmp / "log"), "--config " + (tmp / "server.json").string() +
                                        " --backend cpu --host 127.0.0.1 --port " + std::to_string(port) +
                                        " --no-ui|" + (tmp / "home").string() + "\n")
      << "one server for three callers";
  EXPECT_TRUE(healthy());
  stop();
  // stop waits for the child to end, so the port no longer answers when this probe runs.
  EXPECT_FALSE(healthy()) << "the managed server ended with stop";
}

// One stub plays the engine from a table of replies, which the test changes halfway to go from
// working answers to failing ones.
TEST(AudioEngineRequests, StatusVoicesAndSpeech) {
  // The models reply pairs status 500 with valid JSON on purpose, and the voices list mixes in an
  // object and a number that must be dropped.
  std::map<std::string, Reply> replies = {
      {"/health", {200, R"({"status":"ok"})"}},
      {"/v1/models", {500, R"({"data":[{"id":"tts"}]})"}},
      {"/v1/audio/voices?model=tts", {200, R"({"voices":["alba",{"id":"x"},"bert",3]})"}},
      {"/v1/audio/speech", {200, "RIFFbytes"}},
  };
  // The handler and the test body both use `replies`, so the lock is held for each lookup and each
  // change.
  std::mutex mu;
  EngineStub stub([&](const Asked& a) {
    std::lock_guard lk(mu);
    return replies.count(a.target) ? replies[a.target] : Reply{404, ""};
  });
  EnvSet url("REZ_AUDIOCPP_URL", stub.url());
  // Compares the written text, so the order of the members is checked along with their values.
  EXPECT_EQ(json::write(status()), R"({"reachable":true,"base":")" + stub.url() +
                                       R"(","sttModel":"stt","ttsModel":"tts","podcastModel":"vibevoice",)"
                                       R"("models":{"data":[{"id":"tts"}]}})")
      << "the models are taken whatever the status";
  {
    std::lock_guard lk(mu);
    // A body that is not JSON has to give a null list while the rest of the status stays usable.
    replies["/v1/models"] = {200, "not json"};
  }
  EXPECT_EQ(*status().find("models"), json::Value(nullptr));

  EXPECT_EQ(voices(), (std::vector<std::string>{"alba", "bert"}));
  EXPECT_EQ(speak("hi", "v", 1.1f), std::string("RIFFbytes"));
  (void)speak("hi", "", std::numeric_limits<float>::infinity());
  auto asked = stub.asked_except_health();
  std::vector<std::string> bodies;
  for (auto& a : asked)
    if (a.target == "/v1/audio/speech") bodies.push_back(a.body);
  // The first body shows 1.1 without float noise. The second shows an infinite speed sent as null
  // and an empty voice left out altogether.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"model":"tts","input":"hi","speaking_rate":1.1,"voice":"v"})",
                                              R"({"model":"tts","input":"hi","speaking_rate":null})"}));

  {
    std::lock_guard lk(mu);
    replies["/v1/audio/voices?model=tts"] = {404, ""};
    // The spaces around the body are trimmed first, leaving 1000 characters. The last 300 are
    // exactly the b's, so one a in the error would reveal a wrong cut.
    replies["/v1/audio/speech"] = {500, "  " + std::string(700, 'a') + std::string(300, 'b') + "  "};
  }
  EXPECT_EQ(voices().error(), "audio.cpp voices failed (404 Not Found)");
  EXPECT_EQ(speak("hi", std::nullopt, 1.0f).error(),
            "audio.cpp speech failed (500 Internal Server Error): …" + std::string(300, 'b'));
}

// Covers the case where no connection is made at all, as opposed to an engine that answers with an
// error.
TEST(AudioEngineRequests, NoEngineAnswering) {
  rez::testing::TempDir tmp;
  // A port held bound but never listening: a connection there is refused
  // for the whole test, and no other test can take it meanwhile.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  // The port is left at zero, so the system picks a free one, and getsockname then tells which.
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::uint16_t port = ntohs(at.sin_port);
  // Closes the socket on every way out, including the early return of a failed ASSERT.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_held{held};
  EnvSet url("REZ_AUDIOCPP_URL", "http://127.0.0.1:" + std::to_string(port));
  // Nothing is ever written to this path, so binPresent must be false.
  EnvSet bin("REZ_AUDIOCPP_BIN", (tmp / "server").string());
  EXPECT_EQ(json::write(status()), R"({"reachable":false,"base":"http://127.0.0.1:)" + std::to_string(port) +
                                       R"(","managed":true,"binPresent":false})");
  // Only the prefix is compared, since the rest is curl's own wording.
  EXPECT_TRUE(voices().error().starts_with("audio.cpp voices request: ")) << voices().error();
}

// The handler looks at the file while the request is still open, the one moment when it must
// exist; the test then checks that file and folder are gone.
TEST(AudioEngineRequests, TranscriptionWavIsPrivateAndGone) {
  std::string seen_path, seen_wav;
  unsigned folder_mode = 0;
  // The spaces and the newline around the words must be trimmed from the transcript. The handler
  // captures this string by reference, so the later cases can change the answer.
  std::string answer = R"({"text":"  hello there \n"})";
  EngineStub stub([&](const Asked& a) {
    auto v = json::parse(a.body);
    if (v && v->find("audio")) {
      seen_path = v->find("audio")->as_string();
      seen_wav = read_file(seen_path);
      struct stat st {};
      ::stat(fs::path(seen_path).parent_path().c_str(), &st);
      // The mask keeps the permission bits alone; 0700 means that only the owner may enter the
      // folder.
      folder_mode = st.st_mode & 0777;
    }
    return Reply{200, answer};
  });
  EnvSet url("REZ_AUDIOCPP_URL", stub.url());
  EXPECT_EQ(transcribe(""), std::string());
  EXPECT_TRUE(stub.asked().empty()) << "no samples: no request";

  // Four bytes make two 16-bit samples, so the file must measure 44 + 4 = 48 bytes.
  const std::string samples = "\x01\x02\x03\x04";
  EXPECT_EQ(transcribe(samples), std::string("hello there"));
  EXPECT_EQ(seen_wav, mono16k_wav(samples));
  EXPECT_EQ(seen_wav.size(), 48u);
  EXPECT_EQ(seen_wav.substr(0, 4), "RIFF");
  EXPECT_EQ(folder_mode, 0700u);
  EXPECT_FALSE(fs::exists(seen_path));
  EXPECT_FALSE(fs::exists(fs::path(seen_path).parent_path()));
  // The 24 characters end at the quote that opens the path, as the path itself differs from run to
  // run.
  EXPECT_EQ(stub.asked().back().body.substr(0, 24), R"({"model":"stt","audio":")");

  // A missing "text" and one that is not a string both give an empty transcript, not an error.
  for (std::string a : {R"({"words":[]})", R"({"text":3})"}) {
    answer = a;
    EXPECT_EQ(transcribe(samples), std::string()) << a;
  }
}

// Written apart from the module's own helpers, so a mistake in the module's byte order cannot
// cancel itself out.
std::string u16_audiocpp(std::uint32_t v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string u32_audiocpp(std::uint32_t v) { return u16_audiocpp(v & 0xffff) + u16_audiocpp(v >> 16); }
// Passing `size` makes the header claim another length than the content has. The padding byte
// after odd content is not counted in the size, as RIFF requires.
std::string chunk(const std::string& id, const std::string& content, std::optional<std::uint32_t> size = std::nullopt) {
  std::string c = id + u32_audiocpp(size.value_or(static_cast<std::uint32_t>(content.size()))) + content;
  if (content.size() % 2) c.push_back('\0');
  return c;
}
// Format code 3 instead of 1, and zero for byte rate and block size, show that the join ignores
// these fields and works out its own.
std::string fmt(std::uint16_t ch, std::uint32_t rate, std::uint16_t bits) {
  return chunk("fmt ", u16_audiocpp(3) + u16_audiocpp(ch) + u32_audiocpp(rate) + u32_audiocpp(0) + u16_audiocpp(0) + u16_audiocpp(bits));  // the format code is not read
}
// The 4 stands for the "WAVE" tag, which the RIFF size includes.
std::string riff(const std::string& chunks) { return "RIFF" + u32_audiocpp(4 + chunks.size()) + "WAVE" + chunks; }

// Each case gives the clips, the samples expected in the result and the format expected in its
// header.
TEST(AudioEngineClips, JoiningKeepsTheFirstFormatAndTheSamples) {
  const std::string a(4800, 'a'), b(100, 'b');
  // 24000 samples a second of two bytes each make 48000 bytes a second, so these 4800 bytes last
  // 0.1 s.
  const std::string mono24k = riff(fmt(1, 24000, 16) + chunk("data", a));
  struct Case {
    const char* name;
    std::vector<std::string> clips;
    std::string data;
    std::uint32_t channels, rate, bits;
    float seconds;
  } cases[] = {
      {"one clip", {mono24k}, a, 1, 24000, 16, 0.1f},
      {"a LIST chunk and an odd chunk are skipped",
       {riff(fmt(1, 24000, 16) + chunk("LIST", "abc") + chunk("data", b))}, b, 1, 24000, 16, 100.0f / 48000},
      {"data longer than the clip", {riff(fmt(1, 24000, 16) + chunk("data", b, 5000))}, b, 1, 24000, 16,
       100.0f / 48000},
      {"no fmt before data", {riff(chunk("data", b) + fmt(1, 24000, 16))}, b, 0, 0, 0, 0.0f},
      {"a second rate is appended as it is", {mono24k, riff(fmt(2, 8000, 8) + chunk("data", b))}, a + b, 1, 24000, 16,
       4900.0f / 48000},
  };
  // In the case with data before fmt, the walk stops at the data, so the format is still zero and
  // the length is 0 s. In the last case, the first clip's 48000 bytes a second apply to all 4900
  // bytes, although the second clip says otherwise.
  for (const auto& c : cases) {
    auto j = join_wavs(c.clips);
    ASSERT_TRUE(j) << c.name << ": " << j.error();
    const std::uint32_t block = (c.bits / 8) * c.channels;
    // The whole file is rebuilt and compared, so every header field is checked and not just the
    // samples.
    EXPECT_EQ(j->wav, "RIFF" + u32_audiocpp(c.data.size() + 36) + "WAVEfmt " + u32_audiocpp(16) + u16_audiocpp(1) + u16_audiocpp(c.channels) +
                          u32_audiocpp(c.rate) + u32_audiocpp(c.rate * block) + u16_audiocpp(block) + u16_audiocpp(c.bits) + "data" +
                          u32_audiocpp(c.data.size()) + c.data)
        << c.name;
    EXPECT_FLOAT_EQ(j->seconds, c.seconds) << c.name;
  }
  const std::string not_wav = "a synthesized clip was not a WAV";
  EXPECT_EQ(join_wavs({}).error(), "no clips to join");
  // The first clip is good, yet the bad second one must fail the whole join.
  EXPECT_EQ(join_wavs({mono24k, "RIFF"}).error(), not_wav);
  EXPECT_EQ(join_wavs({riff(fmt(1, 24000, 16))}).error(), not_wav) << "no data chunk";
  // Only the first four bytes differ from a good clip, so it is the tag check that refuses it.
  EXPECT_EQ(join_wavs({"RIFX" + mono24k.substr(4)}).error(), not_wav);
}

TEST(AudioEngineClips, ErrorTailCutsOnACharacterBoundary) {
  EXPECT_EQ(error_tail("  short  "), "short");
  // Exactly 300 bytes is the longest text kept whole, without an ellipsis.
  const std::string exact(300, 'x');
  EXPECT_EQ(error_tail(exact), exact);
  // 301 bytes whose cut would fall inside the two-byte "é".
  const std::string body = "é" + std::string(299, 'y');
  // The plain cut would leave 300 bytes starting with the second half of "é". Moving on by one
  // byte drops that half and leaves the 299 letters.
  EXPECT_EQ(error_tail(body), "…" + std::string(299, 'y'));
}

}  // namespace
}  // namespace rez::audiocpp

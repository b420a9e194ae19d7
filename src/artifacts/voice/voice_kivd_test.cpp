// The narration, podcast and whoami routes on the real program. The engines
// that cannot run here are stand-ins: the speech home's interpreter is a
// shell script that writes a real WAV with Python's wave module, the Gemini
// renderer a Python script that logs its arguments and environment; the
// identity key set is a loopback stub serving one P-256 key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "seats/identity/es256_signer.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// Execute permission is added because the service starts these files as programs in their own
// right. Scripts that are only handed to an interpreter, such as gemini.py, go through write_file
// alone.
void program(const fs::path& p, const std::string& body) {
  write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

// The speech home's interpreter: logs its arguments, writes a 0.5 s WAV to
// --out and answers as the synth script does.
constexpr const char* kSynth = R"(#!/bin/sh
shift
printf '%s\n' "$*" >> "$FAKE_DIR/synth.log"
env | grep -c '^MACHINE_TOKEN=' >> "$FAKE_DIR/synth.env" || true
out=""
while [ $# -gt 0 ]; do [ "$1" = "--out" ] && out="$2"; shift; done
/usr/bin/python3 - "$out" <<'PY'
import sys, wave
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(b"\x01\x00" * 8000)
w.close()
PY
echo '{"lines":7,"seconds":0.5}'
)";

// The Gemini renderer: the mode file says whether it fails with ten lines
// of error output or talks a while and succeeds.
constexpr const char* kGemini = R"(import json, os, sys, time
d = os.environ["FAKE_DIR"]
with open(os.path.join(d, "gemini.log"), "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "key": os.environ.get("GEMINI_API_KEY"),
                        "machine": "MACHINE_TOKEN" in os.environ}) + "\n")
mode = open(os.path.join(d, "gemini.mode")).read().strip()
if mode == "fail":
    for i in range(1, 11):
        print("line %d" % i, file=sys.stderr)
    sys.exit(1)
print(json.dumps({"detail": "talking"}), flush=True)
time.sleep(float(mode))
out = sys.argv[sys.argv.index("--out") + 1]
open(out, "wb").write(b"RIFF")
print(json.dumps({"ok": True}), flush=True)
)";

// The dashes are spelled as their three UTF-8 bytes. The space after each \x94 ends the hex
// escape; a letter from a to f there would be read as part of it.
constexpr const char* kGeneralPrompt =
    "You are making an episode about a hands-on REZ build for the person who is building it.\n\nUse the project "
    "brief: the steps, what has been completed and what has not, the concepts it teaches, decisions already made, "
    "and any notes or questions between the builder and their assistant.\n\nFocus on *why* things are done the way "
    "they are \xe2\x80\x94 why this component, why this pin, why this order \xe2\x80\x94 not on reading the "
    "instructions aloud. Call out the mistakes that are easy to make and how to notice them. Where a step is still "
    "outstanding, talk about what to watch for when it is attempted.\n\nAssume the listener is comfortable with "
    "software but new to the project's domain. Explain the domain; do not explain the code.\n\nKeep it "
    "conversational. It will be listened to while their hands are busy.";

// Distinctive on purpose: the podcast test searches the service's files for these exact bytes, so
// a hit can only be this key.
constexpr const char* kKey = "gm-secret-key-4711-do-not-show";

struct Fakes {
  rez::testing::TempDir dir;
  Fakes() {
    fs::create_directories(dir / "tts/bin");
    fs::create_directories(dir / "bin");
    // kSynth shifts away its first argument and never opens synth.py, so the content of that file
    // has no effect on the audio.
    program(dir / "tts/bin/python", kSynth);
    write_file(dir / "synth.py", "# read by the stand-in interpreter only\n");
    write_file(dir / "gemini.py", kGemini);
    // gemini.py reads this file on each run, so a test can change the outcome without restarting
    // the service. "fail" gives the ten error lines and exit 1; any other content must be a number
    // of seconds to sleep before success.
    write_file(dir / "gemini.mode", "fail");
    fs::create_symlink("/usr/bin/python3", dir / "bin/python3");
  }
  // The directory's own bin comes first on PATH, so a program placed there, such as the dictation
  // test's arecord, is found before an installed one. FAKE_DIR tells the scripts where to log.
  std::map<std::string, std::string> env() const {
    return {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"FAKE_DIR", dir.path().string()},
            {"REZ_TTS_HOME", (dir / "tts").string()},
            {"REZ_TTS_SCRIPT", (dir / "synth.py").string()},
            {"REZ_GEMINI_SCRIPT", (dir / "gemini.py").string()},
            {"GEMINI_API_KEY", kKey},
            {"REZ_AUDIOCPP_MANAGED", "0"}};
  }
  // A log that was never written gives an empty vector, because getline fails at once on a stream
  // that did not open. A size check therefore also proves how many times a program ran.
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> out;
    std::ifstream f(dir / name);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
};

// For requests that need their own headers, such as Range or Authorization. A request that gets no
// answer returns a default Answer, so the caller's status check fails and the test does not
// dereference an empty result.
kf::Answer send(const kf::Served& s, const std::string& method, const std::string& target, const kf::Fields& extra = {},
                const std::string& body = "") {
  kf::Fields h = {{"x-rez-token", kf::kToken}};
  for (const auto& e : extra) h.push_back(e);
  // The JSON content type goes out only with a body, so a plain GET carries none.
  auto a = kf::request(s.port, method, target, "127.0.0.1", h, body, body.empty() ? "" : "application/json");
  return a ? std::move(*a) : kf::Answer{};
}

// Project blink: "Wire the LED" (a text block, a task, a check) and "Upload".
void make_blink(const kf::Served& s) {
  // Integer division accepts the whole 2xx range, as 201 / 100 is 2. A failed ASSERT leaves only
  // this helper, not the test that called it.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"blink","title":"Blink"})").status / 100, 2u);
  // Returns the id the server assigned. The blocks need it, so a step has to exist before anything
  // is put into it.
  auto step = [&](const std::string& title) {
    auto a = s.call("POST", "/api/projects/blink/steps", R"({"title":")" + title + R"("})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return kf::str(a.json(), "stepId");
  };
  // props is pasted in unquoted and must already be a complete JSON object; type and sid are
  // pasted without escaping.
  auto block = [&](const std::string& sid, const std::string& type, const std::string& props) {
    auto a = s.call("POST", "/api/projects/blink/blocks",
                    R"({"stepId":")" + sid + R"(","type":")" + type + R"(","props":)" + props + "}");
    EXPECT_EQ(a.status, 200u) << a.body;
  };
  const std::string wire = step("Wire the LED");
  block(wire, "text", R"j({"text":"Use a 10k\u03a9 resistor \u2192 pin 13 **now** [docs](http://x)"})j");
  block(wire, "task", R"({"text":"Push the LED into row 10"})");
  block(wire, "check", R"({"text":"the LED lights"})");
  block(step("Upload"), "task", R"({"text":"Press upload"})");
}

// Collects one string member from each element, in order. Anything but an array gives an empty
// vector, which then differs from the expected list.
std::vector<std::string> member_texts(const json::Value& arr, const char* key) {
  std::vector<std::string> out;
  if (arr.is_array())
    for (const auto& v : arr.as_array()) out.push_back(kf::str(v, key));
  return out;
}

json::Value wait_status(const kf::Served& s, const std::string& path, const std::string& want) {
  return s.poll(path, [&](const json::Value& v) { return kf::str(kf::member(v, "podcast"), "status") == want; },
                std::chrono::seconds(20));
}

}  // namespace

TEST(VoiceOnKivd, NothingInstalledEnginesAndWhoamiOverTheKeySet) {
  // Only the public half of key is served. A token signed by other under the id k1 finds a key and
  // then fails on the signature, which is the forged case below.
  rez::identity::testing::Signer key, other;
  // Answers every path with the same set. The stub has to be running before the service is
  // configured, since its port goes into the URL, and it is destroyed after the service.
  rez::testing::HttpStub jwks([&](const rez::testing::HttpStub::Seen&) {
    rez::testing::HttpStub::Reply r;
    r.body = R"({"keys":[)" + key.jwk("k1") + "]}";
    return r;
  });
  kf::Served s({{"REZ_IDENTITY_JWKS_URL", "http://127.0.0.1:" + std::to_string(jwks.port()) + "/jwks"}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  const json::Value e = s.call("GET", "/api/podcasts/engines").json();
  const json::Value& rows = kf::member(e, "engines");
  // Order counts as well as content: the checks below pick rows by index, 1 for audiocpp and 2 for
  // gemini.
  EXPECT_EQ(member_texts(rows, "id"), (std::vector<std::string>{"local", "audiocpp", "gemini", "notebooklm"}));
  ASSERT_TRUE(rows.is_array());
  for (const auto& r : rows.as_array()) EXPECT_EQ(r.find("available")->as_bool(), false) << kf::str(r, "id");
  EXPECT_EQ(kf::str(rows.as_array()[1], "note"), "Needs the audio.cpp server \xe2\x80\x94 set REZ_AUDIOCPP_BIN or run setup.");
  EXPECT_TRUE(kf::str(rows.as_array()[2], "note").starts_with("Add a free key from ")) << kf::str(rows.as_array()[2], "note");
  EXPECT_EQ(kf::str(rows.as_array()[2], "needsKey"), "GEMINI_API_KEY");
  EXPECT_EQ(kf::str(e, "default"), "notebooklm");

  // Every route of this area keeps its row in the schema (which spells the
  // podcast parameter :podId).
  const json::Value schema = s.call("GET", "/api/schema").json();
  std::set<std::string> rows_seen;
  for (const auto& r : kf::member(schema, "endpoints").as_array()) {
    std::string path = kf::str(r, "path");
    // Drops a query pattern from the listed path. Without a '?' find returns npos, and substr then
    // keeps the whole path.
    path = path.substr(0, path.find('?'));
    rows_seen.insert(kf::str(r, "method") + " " + path);
  }
  // Each wanted row must be present; further rows in the schema are ignored, so new routes
  // elsewhere do not break this.
  for (const char* want : {"GET /api/projects/:id/narration", "GET /api/podcasts/engines",
                           "GET /api/projects/:id/podcasts", "POST /api/projects/:id/podcasts",
                           "POST /api/projects/:id/podcasts/:podId/retry", "GET /api/projects/:id/podcasts/default-prompt",
                           "GET /api/projects/:id/podcasts/:podId", "DELETE /api/projects/:id/podcasts/:podId",
                           "GET /api/projects/:id/podcasts/:podId/audio", "GET /api/projects/:id/podcasts/brief",
                           "GET /api/whoami"})
    EXPECT_TRUE(rows_seen.contains(want)) << want;

  // Read once so that all tokens share one base: valid ones expire 600 seconds ahead, the expired
  // one 120 seconds ago.
  const std::int64_t now = rez::clock::now_unix_secs();
  // Each case is broken in one respect only, so its sentence shows which check refused it. The
  // forged token has not expired, and the expired one is properly signed with a served key.
  struct Case {
    const char* what;
    // nullopt leaves the header out altogether, which differs from sending an empty one.
    std::optional<std::string> authorization;
    const char* sentence;
  } cases[] = {
      {"no header", std::nullopt, "missing bearer token"},
      {"not a token", "Bearer x", "malformed token"},
      {"unknown key", "Bearer " + key.es256("k9", now + 600), "unknown signing key"},
      {"forged", "Bearer " + other.es256("k1", now + 600), "invalid token signature"},
      {"expired", "Bearer " + key.es256("k1", now - 120), "token expired"},
  };
  for (const auto& c : cases) {
    kf::Fields h;
    if (c.authorization) h.push_back({"Authorization", *c.authorization});
    auto a = send(s, "GET", "/api/whoami", h);
    EXPECT_EQ(a.status, 401u) << c.what;
    EXPECT_EQ(a.body, std::string(R"({"error":")") + c.sentence + "\"}") << c.what;
  }
  auto good = send(s, "GET", "/api/whoami", {{"Authorization", "Bearer " + key.es256("k1", now + 600)}});
  EXPECT_EQ(good.status, 200u);
  // The whole body is compared, so the order of the members and the explicit null for the email
  // are part of what is checked.
  EXPECT_EQ(good.body, R"({"sub":"u1","email":null,"role":"user"})");
  // No token reaches a log.
  for (const auto& f : fs::recursive_directory_iterator(s.home.dir.path()))
    if (f.is_regular_file() && f.path().extension() == ".log")
      EXPECT_EQ(read_file(f.path()).find(key.es256("k1", now + 600).substr(0, 40)), std::string::npos) << f.path();
}

// One service runs through the whole life of two podcasts, and later steps rely on earlier ones.
// The local one (id) is made, played and deleted; the Gemini one (gid) fails, is retried to ready,
// and has its record edited on disk.
TEST(VoiceOnKivd, NarrationTextsAndPodcastsMadeListedPlayedRetriedAndDeleted) {
  Fakes fakes;
  kf::Served s(fakes.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  make_blink(s);
  // A project without steps, kept for the refusal of a walkthrough that would have nothing to say.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"empty","title":"Empty"})").status / 100, 2u);

  // The guide, short and deep.
  const json::Value n = s.call("GET", "/api/projects/blink/narration").json();
  EXPECT_EQ(kf::str(n, "length"), "short");
  EXPECT_EQ(kf::str(n, "projectTitle"), "Blink");
  const json::Value& segs = kf::member(n, "segments");
  // Blink has four blocks, but its text block is missing here: the short form speaks the step
  // titles, tasks and checks. The deep form below includes it.
  EXPECT_EQ(member_texts(segs, "kind"),
            (std::vector<std::string>{"intro", "step", "task", "check", "step", "task", "outro"}));
  // Numbering runs through the whole guide and does not restart at a step. The prefix follows the
  // length, and deep uses "long".
  EXPECT_EQ(member_texts(segs, "id"), (std::vector<std::string>{"short-001", "short-002", "short-003", "short-004",
                                                                  "short-005", "short-006", "short-007"}));
  EXPECT_EQ(member_texts(segs, "text")[0], "Blink. Two steps. Here's what to do.");
  EXPECT_EQ(member_texts(segs, "text")[3], "Check: the LED lights");
  EXPECT_EQ(member_texts(segs, "text")[6], "That's all two steps. You're done.");
  // The estimate assumes 155 spoken words a minute, rounded to the nearest second: 40 words give
  // 15.48, so 15. The 60.0 keeps the division in floating point.
  EXPECT_EQ(kf::num(n, "estimatedSeconds"), std::llround(kf::num(n, "words") * 60.0 / 155.0));
  const json::Value deep = s.call("GET", "/api/projects/blink/narration?length=deep").json();
  EXPECT_EQ(member_texts(kf::member(deep, "segments"), "id")[0], "long-001");
  // Index 2 follows the intro and the first step's title. The unit becomes a word, the arrow
  // becomes "to", the bold marks vanish and the link keeps only its label.
  EXPECT_EQ(member_texts(kf::member(deep, "segments"), "text")[2], "Use a 10 kilohm resistor to pin 13 now docs");

  // Engines with the stand-ins in place.
  const json::Value e = s.call("GET", "/api/podcasts/engines").json();
  EXPECT_EQ(kf::str(e, "default"), "local");
  // Stops the test here if the member is absent, because the next line dereferences the pointer.
  ASSERT_NE(kf::member(e, "engines").as_array()[1].find("available"), nullptr);
  EXPECT_TRUE(kf::member(e, "engines").as_array()[1].find("available")->as_bool());
  EXPECT_EQ(kf::str(kf::member(e, "engines").as_array()[1], "note"),
            "A native ggml engine reading the script. No account, no key, no network; GPU-capable.");

  // The default prompt and the brief.
  const json::Value dp = s.call("GET", "/api/projects/blink/podcasts/default-prompt").json();
  EXPECT_EQ(kf::str(dp, "prompt"), kGeneralPrompt);
  // This counts bytes, not characters: the two dashes take three bytes each, so 784 bytes are 780
  // characters.
  EXPECT_EQ(kf::str(dp, "prompt").size(), 784u);
  EXPECT_EQ(json::write(kf::member(dp, "kinds")), R"(["general","walkthrough"])");
  EXPECT_EQ(json::write(kf::member(dp, "formats")), R"(["deep-dive","brief","critique","debate"])");
  EXPECT_EQ(json::write(kf::member(dp, "lengths")), R"(["short","default","long"])");
  const std::string walk = kf::str(s.call("GET", "/api/projects/blink/podcasts/default-prompt?kind=walkthrough").json(), "prompt");
  EXPECT_TRUE(walk.starts_with("The source document is a NUMBERED SCRIPT"));
  // No length was requested, so this ending also shows that short is the default for a
  // walkthrough.
  EXPECT_TRUE(walk.ends_with("\n\nThis is the SHORT form. Aim for around 2 minutes. Move briskly. State each action and move "
                             "on. Do not elaborate beyond what the source says, and do not pad to fill time \xe2\x80\x94 if "
                             "it runs shorter than the target, that is the correct outcome."))
      << walk.substr(walk.size() > 300 ? walk.size() - 300 : 0);
  const json::Value b = s.call("GET", "/api/projects/blink/podcasts/brief?kind=walkthrough").json();
  const std::string brief = kf::str(b, "brief");
  EXPECT_TRUE(brief.starts_with("# Blink \xe2\x80\x94 spoken walkthrough\n\n**This document is the script.**"));
  EXPECT_NE(brief.find("### Step 1 \xe2\x80\x94 Wire the LED"), std::string::npos);
  EXPECT_NE(brief.find("Push the LED into row 10. *(an action the listener performs)*"), std::string::npos);
  EXPECT_TRUE(brief.ends_with("Stop here. Do not summarise, do not add closing remarks.\n"));
  // Despite its name, chars equals the size in UTF-8 bytes, so each dash in the brief counts as
  // three.
  EXPECT_EQ(kf::num(b, "chars"), static_cast<std::int64_t>(brief.size()));
  // Without a kind the general brief is returned, which opens with the bare title.
  EXPECT_TRUE(kf::str(s.call("GET", "/api/projects/blink/podcasts/brief").json(), "brief").starts_with("# Blink\n\n"));

  // A walkthrough on this machine, played by range.
  auto made = s.call("POST", "/api/projects/blink/podcasts", R"({"kind":"walkthrough","engine":"local"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value made_doc = made.json();
  ASSERT_NE(made_doc.find("ok"), nullptr) << made.body;
  EXPECT_TRUE(made_doc.find("ok")->as_bool());
  // Kept as a value because made.json() is a temporary that ends with this statement. The
  // references taken elsewhere point into named documents that live on.
  const json::Value pod = kf::member(made.json(), "podcast");
  const std::string id = kf::str(pod, "id");
  // regex_match has to cover the whole id, so anything before "pod-" or after the 14 digits fails.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(pod-\d{14})"))) << id;
  EXPECT_EQ(member_texts(kf::member(pod, "sources"), "kind"), (std::vector<std::string>{"script", "brief"}));
  // The POST can answer before the audio exists, so the file's name and size are checked only once
  // the record says ready.
  const json::Value ready = wait_status(s, "/api/projects/blink/podcasts/" + id, "ready");
  const json::Value& rp = kf::member(ready, "podcast");
  ASSERT_EQ(kf::str(rp, "status"), "ready") << json::write(ready);
  EXPECT_EQ(kf::str(rp, "audioFile"), id + ".wav");
  const std::int64_t bytes = kf::num(rp, "bytes");
  EXPECT_EQ(bytes, 16044);
  // Both ends of a byte range are inclusive, so 0-99 asks for 100 bytes; the number after the
  // slash is the full size.
  auto part = send(s, "GET", "/api/projects/blink/podcasts/" + id + "/audio", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.header("content-range").value_or(""), "bytes 0-99/" + std::to_string(bytes));
  EXPECT_EQ(part.header("content-type").value_or(""), "audio/wav");
  EXPECT_EQ(part.body.substr(0, 4), "RIFF");
  // A single line means one run of the interpreter spoke the whole script, and that playing the
  // audio did not start another.
  EXPECT_EQ(fakes.lines("synth.log").size(), 1u);
  // The "0" is grep's count of environment lines that start with MACHINE_TOKEN=.
  EXPECT_EQ(fakes.lines("synth.env"), (std::vector<std::string>{"0"}));  // no machine token
  const fs::path podcasts = s.home.root() / "blink/podcasts";
  // The line list is gone once the audio is ready, while the transcript stays beside it.
  EXPECT_FALSE(fs::exists(podcasts / (id + ".lines.json")));
  EXPECT_TRUE(fs::exists(podcasts / (id + ".transcript.md")));

  auto general = s.call("POST", "/api/projects/blink/podcasts", R"({"engine":"local"})");
  // The request names no kind, so it counts as general and is refused at once; no podcast is
  // queued only to fail later.
  EXPECT_EQ(general.status, 400u);
  EXPECT_EQ(kf::str(general.json(), "error"),
            "the offline engine can only make a walkthrough \xe2\x80\x94 a general episode needs something that can "
            "decide what to say. Use kind: 'walkthrough', or pick another engine.");
  auto none = s.call("POST", "/api/projects/empty/podcasts", R"({"kind":"walkthrough","engine":"local"})");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(kf::str(none.json(), "error"), "there is nothing to walk through yet \xe2\x80\x94 this project has no steps");

  // Gemini fails with its error output's tail; the key shows nowhere.
  auto gm = s.call("POST", "/api/projects/blink/podcasts", R"({"kind":"walkthrough","engine":"gemini"})");
  // Accepting the request says nothing about the rendering: the failure appears later, in the
  // podcast's record.
  ASSERT_EQ(gm.status, 200u) << gm.body;
  const std::string gid = kf::str(kf::member(gm.json(), "podcast"), "id");
  const json::Value failed = wait_status(s, "/api/projects/blink/podcasts/" + gid, "failed");
  EXPECT_EQ(kf::str(kf::member(failed, "podcast"), "error"),
            "the Gemini renderer produced no result\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  const auto glog = fakes.lines("gemini.log");
  // One entry shows that a failed rendering is not repeated until somebody asks for a retry.
  ASSERT_EQ(glog.size(), 1u);
  auto seen = json::parse(glog[0]);
  ASSERT_TRUE(seen);
  // The renderer does receive the key, through its environment. Without this check, the search for
  // leaks at the end could pass simply because the key was never used.
  EXPECT_EQ(kf::str(*seen, "key"), kKey);
  EXPECT_FALSE(seen->find("machine")->as_bool());
  const json::Value listed = s.call("GET", "/api/projects/blink/podcasts").json();
  // Only the two accepted requests count; the refused general one left no record behind.
  EXPECT_EQ(kf::num(listed, "total"), 2);
  // Newest first: the Gemini podcast was made after the local one.
  EXPECT_EQ(member_texts(kf::member(listed, "podcasts"), "id"), (std::vector<std::string>{gid, id}));

  // Two retries at once start one generation; a retry while it builds is refused.
  write_file(fakes.dir / "gemini.mode", "3");
  // The renderer now sleeps for three seconds, which keeps the build going while the second retry
  // arrives. If it finished instantly, the slower thread could find the podcast ready and not be
  // refused.
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i)
    racers.emplace_back([&] {
      auto a = s.call("POST", "/api/projects/blink/podcasts/" + gid + "/retry");
      if (a.status == 200) {
        ++ok;
        EXPECT_EQ(kf::str(kf::member(a.json(), "podcast"), "status"), "queued");
        // A retry clears the old error at once, so a queued podcast does not still show why its
        // last run failed.
        EXPECT_EQ(kf::member(a.json(), "podcast").find("error"), nullptr);
      } else if (a.status == 409) {
        ++busy;
        EXPECT_EQ(kf::str(a.json(), "error"), "that podcast is already building");
      }
    });
  // Both threads use counters and strings that live in this function, so they are joined before
  // the counts are read.
  for (auto& t : racers) t.join();
  // Any status other than 200 or 409 raises neither counter and shows up here as a missing one.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 1);
  // The racers may have met the podcast while it was still queued. Waiting for building makes sure
  // that the next retry is refused in that state too.
  wait_status(s, "/api/projects/blink/podcasts/" + gid, "building");
  auto again = s.call("POST", "/api/projects/blink/podcasts/" + gid + "/retry");
  EXPECT_EQ(again.status, 409u);
  const json::Value done = wait_status(s, "/api/projects/blink/podcasts/" + gid, "ready");
  EXPECT_EQ(kf::str(kf::member(done, "podcast"), "status"), "ready");
  // One failed run and one retried run. Of the three retries sent, the two refused ones started no
  // renderer.
  EXPECT_EQ(fakes.lines("gemini.log").size(), 2u);

  // Deleted with its audio; bad ids and a hand-edited audio name are refused.
  auto del = s.call("DELETE", "/api/projects/blink/podcasts/" + id);
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(podcasts / (id + ".wav")));
  auto gone = s.call("GET", "/api/projects/blink/podcasts/" + id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(kf::str(gone.json(), "error"), "no such podcast: " + id);
  // The encoded dots reach the route as a single path segment and are decoded before the id is
  // checked, as the message shows.
  auto dots = s.call("GET", "/api/projects/blink/podcasts/%2E%2E");
  EXPECT_EQ(dots.status, 400u) << dots.body;
  EXPECT_EQ(kf::str(dots.json(), "error"), "invalid podcast id: ..");
  std::string record = read_file(podcasts / (gid + ".json"));
  // This matches the record's exact layout, including the space after the colon. The ASSERT guards
  // the replace below, which would throw if the text were not found.
  const std::string audio_member = "\"audioFile\": \"" + gid + ".wav\"";
  ASSERT_NE(record.find(audio_member), std::string::npos) << record;
  record.replace(record.find(audio_member), audio_member.size(), R"("audioFile": "../../etc/hostname")");
  write_file(podcasts / (gid + ".json"), record);
  // The service is still running, so this shows that the audio name is checked when the file is
  // asked for, not just when the record is written.
  auto bad = s.call("GET", "/api/projects/blink/podcasts/" + gid + "/audio");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"), "invalid audio file name: ../../etc/hostname");

  // No line of any log the service keeps holds the key.
  s.stop();
  // Covers each regular file under the service's home, records and transcripts as well as logs.
  // The service is stopped first, so nothing is still being written during the search.
  for (const auto& f : fs::recursive_directory_iterator(s.home.dir.path())) {
    if (!f.is_regular_file()) continue;
    const std::string text = read_file(f.path());
    EXPECT_EQ(text.find(kKey), std::string::npos) << f.path();
  }
}

// Dictation with a stand-in recorder (it writes a few bytes and waits to be
// stopped) and a stand-in transcriber that logs its arguments.
TEST(VoiceOnKivd, DictationStartsStopsAndTranscribes) {
  Fakes fakes;
  fs::create_directories(fakes.dir / "stt/bin");
  // The loop leaves the last argument in f, which is the output file. exec replaces the shell with
  // sleep, so a signal sent to the recorder's process reaches the sleep itself and leaves no child
  // behind.
  program(fakes.dir / "bin/arecord", "#!/bin/sh\nfor a; do f=\"$a\"; done\nprintf 'abcd' > \"$f\"\nexec sleep 30\n");
  program(fakes.dir / "stt/bin/python",
          "#!/bin/sh\nshift\nprintf '%s\\n' \"$*\" >> \"$FAKE_DIR/stt.log\"\n"
          "echo '{\"ok\":true,\"text\":\"hello there\"}'\n");
  auto env = fakes.env();
  env["REZ_STT_HOME"] = (fakes.dir / "stt").string();
  // Puts the recording into the test's own directory, so its path is known to the checks below and
  // not shared with other programs.
  env["TMPDIR"] = fakes.dir.path().string();
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();

  EXPECT_EQ(s.call("GET", "/api/listen/status").body, R"({"recording":false,"seconds":0})");
  auto idle = s.call("POST", "/api/listen/stop");
  EXPECT_EQ(idle.status, 409u);
  EXPECT_EQ(kf::str(idle.json(), "error"), "not recording");
  auto started = s.call("POST", "/api/listen/start");
  EXPECT_EQ(started.body, R"({"ok":true,"maxSeconds":600})");
  auto twice = s.call("POST", "/api/listen/start");
  // The refusal leaves the first recording running, as the status check after it confirms.
  EXPECT_EQ(twice.status, 409u);
  EXPECT_EQ(kf::str(twice.json(), "error"), "already recording \xe2\x80\x94 stop first");
  EXPECT_EQ(s.call("GET", "/api/listen/status").json().find("recording")->as_bool(), true);
  const json::Value stopped = s.call("POST", "/api/listen/stop").json();
  EXPECT_EQ(kf::str(stopped, "text"), "hello there");
  // The stop follows the start almost at once, so the time may well be 0; only a negative number
  // would be wrong.
  EXPECT_GE(kf::num(stopped, "seconds"), 0);
  EXPECT_FALSE(fs::exists(fakes.dir / "rez-dictation.raw"));  // transcribed, then removed
  EXPECT_EQ(s.call("GET", "/api/listen/status").body, R"({"recording":false,"seconds":0})");

  // The one-shot form takes a duration and needs no stop. The 0 sent here is raised to 1, as the
  // last log line shows.
  const json::Value once = s.call("POST", "/api/listen", R"({"seconds":0})").json();
  EXPECT_EQ(kf::str(once, "text"), "hello there");
  EXPECT_EQ(once.find("seconds"), nullptr);
  const auto log = fakes.lines("stt.log");
  // One transcription for the stopped recording and one for the one-shot. The idle stop and the
  // refused second start ran none.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "once --raw " + (fakes.dir / "rez-dictation.raw").string());
  EXPECT_EQ(log[1], "once --seconds 1");
}

// The service's HTTP routes on the real program: each test starts kivd as a
// child with its own home and speaks plain HTTP to it through the fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

using namespace rez;
using namespace rez::kivd_fixture;
namespace fs = std::filesystem;

// Reads the figures twice or more on one service, because the usage figures depend on an earlier
// reading. It then covers two calls for things a fresh home lacks, and a call without the token.
TEST(KivdProgram, SystemBarReadsTheMachine) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const std::vector<std::pair<std::string, std::string>> window = {{"x-rez-token", kToken}, {"x-rez-client", "ui"}};
  // Failures here use EXPECT, since ASSERT returns nothing and cannot stand in a lambda that
  // returns a value. A failed call therefore yields a null value, and the callers test is_object
  // before they look inside.
  auto readings = [&] {
    auto r = get(port, "/api/system/readings", "127.0.0.1", window);
    EXPECT_TRUE(r);
    if (!r) return json::Value();
    EXPECT_EQ(r->status, 200u) << r->body;
    auto v = json::parse(r->body);
    EXPECT_TRUE(v) << r->body;
    return v ? *v : json::Value();
  };

  auto first = readings();
  ASSERT_TRUE(first.is_object());
  std::vector<std::string> keys;
  for (const auto& m : first.as_object()) keys.push_back(m.first);
  // The expected list is not alphabetical, so this fixes the order in which the keys are written
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"memory", "swap", "cpu", "cores", "load", "disks", "topByMemory",
                                            "topByCpu", "at"}));
  // One reading has nothing to be compared with, so cpu is null instead of a misleading 0, and the
  // list by CPU is empty.
  EXPECT_TRUE(first.find("cpu")->is_null());
  EXPECT_TRUE(first.find("topByCpu")->as_array().empty());
  ASSERT_FALSE(first.find("disks")->as_array().empty());
  const auto& system = first.find("disks")->as_array()[0];
  EXPECT_EQ(*system.find("label"), json::Value("System"));
  EXPECT_EQ(*system.find("path"), json::Value("/"));
  EXPECT_EQ(first.find("load")->as_array().size(), 3u);
  EXPECT_TRUE(first.find("memory")->find("totalMb")->is_integer());

  // The figures of use come once the machine has been read twice, a
  // second or more apart.
  auto later = readings();
  // Polls about every 100 ms for at most 10 s and leaves at once if a call fails. The steady clock
  // keeps the limit right even when the wall clock is changed. The checks after the loop report
  // which way it ended.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       later.is_object() && !later.find("cpu")->is_number() && std::chrono::steady_clock::now() < until;
       later = readings())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(later.is_object());
  EXPECT_TRUE(later.find("cpu")->is_number());
  EXPECT_FALSE(later.find("topByCpu")->as_array().empty());

  // An unknown terminal is not an error on this route: the answer is 200 with notRunning true and
  // null figures, so a caller can treat it like a terminal that has no process.
  auto nope = get(port, "/api/system/terminals/nope/usage", "127.0.0.1", window);
  ASSERT_TRUE(nope);
  EXPECT_EQ(nope->status, 200u);
  EXPECT_EQ(nope->body, R"({"id":"nope","pid":null,"tree":null,"context":null,"exited":false,"notRunning":true})");

  auto usage = get(port, "/api/system/agent-usage", "127.0.0.1", window);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 200u);
  EXPECT_EQ(usage->body, R"({"accounts":[]})") << "a fresh home has no agent files";

  // No header list is passed here, so the request carries no token, and the same route that
  // answered 200 above must refuse it.
  auto anonymous = get(port, "/api/system/readings");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401u);
}


// The steps build on each other: the listing fills the folder, the removal is checked against that
// folder, and the later total of 40 only makes sense after both.
TEST(KivdProgram, SkillsBankOverHttp) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const auto& home = svc.home;

  // The first listing seeds every built-in and records its hash.
  auto all = call(port, "GET", "/api/skills", "", "ui");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->status, 200u) << all->body;
  auto listed = json::parse(all->body);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed->find("total"), json::Value(41u));
  // The skills are in workspace/skills or directly in skills, depending on how the root is laid
  // out. This must be looked up after the first listing, because seeding puts the files there.
  fs::path folder = home.root() / "workspace/skills";
  if (!fs::exists(folder)) folder = home.root() / "skills";
  auto seeded = json::parse(rez::testing::read_file(folder / ".seeded.json"));
  ASSERT_TRUE(seeded && seeded->is_object());
  // As many recorded hashes as listed skills, 41 of each, so the fresh listing holds nothing but
  // built-ins.
  EXPECT_EQ(seeded->as_object().size(), 41u);

  auto review = call(port, "GET", "/api/skills?q=review");
  ASSERT_TRUE(review);
  auto ranked = json::parse(review->body);
  ASSERT_TRUE(ranked) << review->body;
  // The first place alone is checked, so other skills that match "review" may come and go without
  // breaking the test.
  EXPECT_EQ(*ranked->find("skills")->as_array().front().find("slug"), json::Value("code-review"));

  // A removed built-in is gone for good.
  auto removed = call(port, "DELETE", "/api/skills/rez-api");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200u);
  EXPECT_EQ(removed->body, R"({"ok":true})");
  // The removal is remembered as a line in .removed. Without such a record the next listing could
  // not tell a removed built-in from one not yet seeded.
  EXPECT_EQ(rez::testing::read_file(folder / ".removed"), "rez-api\n");
  EXPECT_EQ(call(port, "GET", "/api/skills/rez-api")->status, 404u);
  auto after = json::parse(call(port, "GET", "/api/skills")->body);
  // 41 less the removed one. The listing is the call that seeds, so 40 shows that it did not bring
  // rez-api back.
  EXPECT_EQ(*after->find("total"), json::Value(40u));

  auto bad = call(port, "POST", "/api/skills", R"({"slug":"Bad","description":"x","body":""})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(bad->body,
            "{\"error\":\"'Bad' is not a usable skill slug. Lowercase letters, digits and '-', starting with a letter "
            "or digit, up to 64 characters \u2014 'code-review', 'rez-api'.\"}");

  auto wrote = call(port, "POST", "/api/skills", R"({"slug":"our-notes","description":"Ours","body":"x"})");
  ASSERT_TRUE(wrote);
  // The request names no project, so projectId is null, and the skill is later read back with the
  // source "global".
  EXPECT_EQ(wrote->body, R"({"ok":true,"slug":"our-notes","projectId":null})");
  auto one = json::parse(call(port, "GET", "/api/skills/our-notes")->body);
  EXPECT_EQ(*one->find("source"), json::Value("global"));
}

// The speech routes with no neural voice set up, then with a fake speech
// home: its bin/python is a shell script that logs the synth script's
// arguments and writes a small WAV (no real voice runs in tests).
TEST(KivdProgram, SpeechOverHttp) {
  // The child is started by hand, not through Served, because it needs its own environment: the
  // speech home, script and cache all point into this test's folder, so nothing installed on the
  // machine is used or changed.
  Home home;
  const fs::path speech = home.dir / "speech";
  const fs::path cache = home.dir / "cache";
  rez::testing::write_file(home.dir / "synth.py", "# never read by the fake interpreter\n");
  // Port 0 lets the system pick a free port, so a port already in use cannot make the start fail.
  // The number chosen is then read from the service's info with port_of.
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken},
           {"REZ_TTS_HOME", speech.string()},
           {"REZ_TTS_SCRIPT", (home.dir / "synth.py").string()},
           {"XDG_CACHE_HOME", cache.string()},
           {"PATH", "/usr/bin:/bin"}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();

  auto engines = call(port, "GET", "/api/tts/engines", "", "ui");
  ASSERT_TRUE(engines);
  ASSERT_EQ(engines->status, 200u) << engines->body;
  auto status = json::parse(engines->body);
  ASSERT_TRUE(status) << engines->body;
  // Nothing has been written under the speech folder yet, so bin/python does not exist and the
  // service can offer the fallback alone, with a hint on how to set up more.
  EXPECT_EQ(*status->find("fallbackOnly"), json::Value(true));
  EXPECT_EQ(*status->find("setupHint"),
            json::Value("The speech engine is not set up. Run tools/tts/setup.sh for a neural voice (~90 MB, offline)."));

  const fs::path log = home.dir / "python.log";
  // The script drops its first argument, the script path, and logs the rest in brackets on one
  // line: "synth.py say --out f" gives "[say][--out][f]". It then finds the value after --out,
  // writes the clip there and prints the length as JSON. It is put in place while the service
  // runs, so no restart is needed to find the engine.
  rez::testing::write_file(speech / "bin/python",
                           "#!/bin/sh\nshift\nline=\"\"\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                           "printf '%s\\n' \"$line\" >> '" + log.string() + "'\n"
                           "out=\"\"\nwhile [ $# -gt 0 ]; do [ \"$1\" = \"--out\" ] && out=\"$2\"; shift; done\n"
                           "printf 'RIFF\\054\\000\\000\\000WAVEfmt \\020\\000\\000\\000\\001\\000\\001\\000"
                           "\\200\\076\\000\\000\\000\\175\\000\\000\\002\\000\\020\\000data\\010\\000\\000\\000abcdefgh' > \"$out\"\n"
                           "echo '{\"seconds\":0.03}'\n");
  ::chmod((speech / "bin/python").c_str(), 0755);

  // Written out in full because the key names the clip's files and its address: a change in how it
  // is made from the request would leave earlier clips unused, and fails here.
  const std::string key = "6b78de10ea22851584db2e87ff49b4ee";
  const std::string say = R"({"text":" abc ","engine":"piper","voice":"","speed":1})";
  auto made = call(port, "POST", "/api/tts/say", say, "ui");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200u) << made->body;
  EXPECT_EQ(made->body, R"({"key":")" + key + R"(","url":"/api/tts/clip/)" + key +
                              R"(.wav","seconds":0.03,"engine":"piper","voice":"","cached":false})");
  const fs::path clips = cache / "rez-zevireru/tts";
  // The text goes to the script in a file, not as an argument. The sound is first written to
  // key.part.wav, a different name from the key.wav in the clip's address. An empty voice is still
  // passed as an argument, and speed 1 is written as 1.00.
  EXPECT_EQ(rez::testing::read_file(log), "[say][--text-file][" + (clips / (key + ".txt")).string() + "][--out][" +
                                              (clips / (key + ".part.wav")).string() +
                                              "][--engine][piper][--voice][][--speed][1.00]\n");
  // The same request a second time finds the finished clip and says so with cached true.
  auto again = json::parse(call(port, "POST", "/api/tts/say", say, "ui")->body);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->find("cached"), json::Value(true));

  // Both ends of a byte range count, so 0-3 asks for four bytes: the "RIFF" that the fake script
  // wrote first. Status 206 marks the answer as a part of the clip.
  auto part = request(port, "GET", "/api/tts/clip/" + key + ".wav", "127.0.0.1",
                      {{"x-rez-token", kToken}, {"x-rez-client", "ui"}, {"range", "bytes=0-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206u);
  EXPECT_EQ(part->body, "RIFF");

  // The text is trimmed before it is judged, so three blanks leave nothing. The refusal is a 503
  // with its own message, although the engine is set up by now.
  auto blank = call(port, "POST", "/api/tts/say", R"({"text":"   "})", "ui");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 503u);
  EXPECT_EQ(blank->body, R"({"error":"nothing to speak"})");
  // An interrupt is an ordinary way to stop: the service must end by itself with status 0.
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

namespace {

// The day files are named by the UTC date. With local time the test would look for the wrong file
// for some hours of the day wherever local time differs from UTC.
std::string utc_day() {
  // "2026-01-01" takes 10 characters and the closing zero one more, so 16 leaves room.
  char day[16];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  return day;
}



}  // namespace

// Follows one entry from the post through the search to the day file, then posts further entries
// for the refusals, and at the end checks that clearing removes both the search results and the
// lines on disk.
TEST(KivdProgram, TheLogRouteRecordsSearchesAndClears) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const Home& home = svc.home;

  // The stray blanks and capitals are deliberate: "WARN " must be stored as "warn" and " UI" as
  // "ui". The detail holds two secret keys, one of them nested, to show that the search for them
  // goes deeper than the first level.
  auto posted = call(port, "POST", "/api/logs",
                     R"({"entries":[{"level":"WARN ","source":" UI","scope":"t","message":"hello",)"
                     R"("detail":{"apiKey":"k","nested":{"password":1},"ok":2}}]})",
                     "ui");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200u);
  EXPECT_EQ(posted->body, R"({"accepted":1})");

  auto found = call(port, "GET", "/api/logs?scope=t", "", "ui");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200u) << found->body;
  auto v = json::parse(found->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("total"), json::Value(1u));
  EXPECT_EQ(*v->find("dir"), json::Value((home.dir / "logs").string()));
  ASSERT_EQ(v->find("entries")->as_array().size(), 1u);
  const json::Value row = v->find("entries")->as_array()[0];
  EXPECT_EQ(*row.find("level"), json::Value("warn"));
  EXPECT_EQ(*row.find("source"), json::Value("ui"));
  // The key's name decides, not the value's type: the number 1 under password becomes the text
  // "[redacted]", while "ok" keeps its 2.
  EXPECT_EQ(json::write(*row.find("detail")), R"({"apiKey":"[redacted]","nested":{"password":"[redacted]"},"ok":2})");

  // The same line in today's file, once the writer has it.
  const fs::path day_file = home.dir / "logs" / ("app-" + utc_day() + ".jsonl");
  // The row is written out again and compared as text, so the search must give back the same keys
  // in the same order as the line in the file.
  const std::string want = json::write(row);
  bool in_file = false;
  // The answer to the post does not wait for the file, so one look could come too early. 500 turns
  // of 10 ms allow about 5 s, and the loop ends as soon as the line is seen.
  for (int i = 0; i < 500 && !in_file; ++i) {
    for (const auto& l : rez::testing::read_lines(day_file)) in_file = in_file || l == want;
    if (!in_file) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(in_file) << want;

  // Refusals, the command line's calls included.
  std::string many = R"({"entries":[)";
  // 51 entries, one more than a call may carry. The comma goes before each entry but the first,
  // which keeps the JSON valid, so the count is the reason for the refusal.
  for (int i = 0; i < 51; ++i)
    many += std::string(i ? "," : "") + R"({"level":"info","source":"cli","scope":"many","message":"m"})";
  many += "]}";
  struct Refusal {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string answer;
  } refusals[] = {
      {"GET", "/api/logs?limit=abc", "", 400, R"({"error":"limit must be a number"})"},
      {"GET", "/api/logs?level=fatal", "", 400, R"({"error":"unknown level 'fatal'"})"},
      {"POST", "/api/logs", many, 400, R"({"error":"at most 50 entries per call"})"},
      {"POST", "/api/logs",
       R"({"entries":[{"level":"info","source":"service","scope":"t","message":"posing"}]})", 400,
       R"({"error":"source must be ui, mcp, cli, or hook"})"},
      {"POST", "/api/logs", R"({"entries":[{"level":"info","source":"cli","scope":"t2","message":"ok"}]})",
       200, R"({"accepted":1})"},
  };
  // The last row is accepted, which shows that the client "cli" may post and that the earlier rows
  // fail for their content. It also leaves a "t2" line for the clearing below to remove.
  for (const auto& r : refusals) {
    auto got = call(port, r.method, r.target, r.body, "cli");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, r.status) << r.target;
    EXPECT_EQ(got->body, r.answer) << r.target;
  }
  auto many_rows = call(port, "GET", "/api/logs?scope=many", "", "ui");
  ASSERT_TRUE(many_rows);
  // A batch is taken whole or not at all: the first 50 of the 51 must not be kept.
  EXPECT_EQ(json::parse(many_rows->body)->find("total")->as_uint(), 0u) << "a refused call records nothing";

  auto cleared = call(port, "DELETE", "/api/logs", "", "ui");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200u);
  EXPECT_EQ(cleared->body, R"({"ok":true})");
  // The service's own loops may log again right after the clear and start a
  // new day file; nothing written before the clear is left in any file.
  for (const auto& f : fs::directory_iterator(home.dir / "logs")) {
    // Other files in the folder are not day files and are passed over.
    if (f.path().extension() != ".jsonl") continue;
    for (const auto& l : rez::testing::read_lines(f.path())) {
      // The closing quote is part of the search, so "t" does not match "t2", and each scope needs
      // its own check.
      EXPECT_EQ(l.find(R"("scope":"t")"), std::string::npos) << f.path() << ": " << l;
      EXPECT_EQ(l.find(R"("scope":"t2")"), std::string::npos) << f.path() << ": " << l;
    }
  }
  // The early since makes sure the empty result comes from the clearing and not from a narrow time
  // window. Only the start of the body is compared, because more fields follow the total.
  auto after = call(port, "GET", "/api/logs?scope=t&since=2020-01-01T00:00:00Z", "", "ui");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->body.starts_with(R"({"entries":[],"total":0,")")) << after->body;
}

// Sixteen clients posting 50-row batches as fast as they are answered: the
// service keeps answering others, and every line of the day file is whole.
// The layout presets the window's pickers offer: the shipped ten, then the
// user's file, read again when it changes while the service runs.
TEST(KivdProgram, LayoutPresetsFollowTheUserFile) {
  Home home;
  // The file does not exist yet. The service must start without it, report its path as userPath
  // and give no warning.
  const fs::path file = home.dir / "presets/mine.json";
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}, {"REZ_LAYOUT_PRESETS", file.string()}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  // Asks the service anew at each call, so comparing two results shows whether a change of the
  // file was noticed. A failed call gives a null value, which the callers catch with is_object.
  auto catalogue = [&] {
    auto r = call(port, "GET", "/api/layout-presets", "", "ui");
    EXPECT_TRUE(r);
    if (!r) return json::Value();
    EXPECT_EQ(r->status, 200u) << r->body;
    auto v = json::parse(r->body);
    EXPECT_TRUE(v) << r->body;
    return v ? *v : json::Value();
  };
  // Puts the ids on one line and marks those that are not built in with a star, so order, names
  // and origin are checked in one comparison: a user's "mine" becomes "mine* ".
  auto ids = [](const json::Value& c) {
    std::string s;
    for (const json::Value& p : c.find("presets")->as_array())
      s += p.find("id")->as_string() + (p.find("builtin")->as_bool() ? "" : "*") + " ";
    return s;
  };
  const std::string shipped =
      "coding coding-full coding-fast coding-prototype web-product tauri-product flutter-stack-process "
      "convex-stack-process supabase-stack-process blank ";

  auto first = catalogue();
  ASSERT_TRUE(first.is_object());
  std::string keys;
  for (const auto& [key, v] : first.as_object()) keys += key + ",";
  EXPECT_EQ(keys, "presets,userPath,warnings,");
  EXPECT_EQ(ids(first), shipped);
  EXPECT_EQ(json::write(*first.find("warnings")), "[]");
  EXPECT_EQ(*first.find("userPath"), json::Value(file.string()));

  // Three entries, one of them good: "coding" clashes with a shipped preset and "Bad" has a
  // capital letter. A bad entry costs only itself and a warning; the rest of the file still
  // counts.
  rez::testing::write_file(file, R"({"presets":[{"id":"coding","label":"Mine"},{"id":"Bad","label":"Bad"},)"
                                 R"({"id":"mine","label":"Mine","views":[{"id":"tasks","label":"Tasks"}]}]})");
  auto second = catalogue();
  ASSERT_TRUE(second.is_object());
  // The user's presets follow the shipped ones, and the shipped "coding" keeps its place, because
  // a user entry cannot replace it.
  EXPECT_EQ(ids(second), shipped + "mine* ");
  // The file gave only id, label and views. The other keys are filled in, so the window receives
  // the same shape for a user's preset as for a shipped one.
  EXPECT_EQ(json::write(second.find("presets")->as_array().back()),
            R"({"id":"mine","label":"Mine","description":"","family":"coding","builtin":false,"aliasOf":null,)"
            R"("legacy":false,"views":[{"id":"tasks","label":"Tasks"}],"collections":[],"stages":[]})");
  const std::string at = file.string() + ": ";
  // The warnings come in the order of the entries in the file, with the file's path in front, so
  // the user knows where to look.
  EXPECT_EQ(*second.find("warnings"),
            json::Value(json::Array{at + "'coding' is already defined by the bundled catalogue",
                                    at + "'Bad' is not a usable preset id (lowercase, digits, dashes)"}));

  // The building blocks the layout editor offers.
  auto components = call(port, "GET", "/api/config/components", "", "ui");
  ASSERT_TRUE(components);
  ASSERT_EQ(components->status, 200u) << components->body;
  auto blocks = json::parse(components->body);
  ASSERT_TRUE(blocks && blocks->is_object()) << components->body;
  keys.clear();
  for (const auto& [key, v] : blocks->as_object()) keys += key + ",";
  EXPECT_EQ(keys, "components,badges,railTargets,viewLayouts,widgetColumns,terminalProfiles,");
  const json::Array& listed = blocks->find("components")->as_array();
  // The total and two fixed positions hold the order in place: a block added before "agents" would
  // move it from index 25 and fail here, even if another were removed to keep the total at 83.
  ASSERT_EQ(listed.size(), 83u);
  EXPECT_EQ(*listed[0].find("component"), json::Value("records"));
  EXPECT_EQ(*listed[25].find("component"), json::Value("agents"));
  EXPECT_EQ(json::write(*blocks->find("badges")), R"(["openAsks","codeChanged","openTasks"])");
  EXPECT_EQ(json::write(*blocks->find("railTargets")), R"(["rail:left","rail:right"])");
  EXPECT_EQ(json::write(*blocks->find("viewLayouts")), R"(["stack","split"])");
  EXPECT_EQ(json::write(*blocks->find("widgetColumns")), R"(["main","side"])");
  const json::Array& profiles = blocks->find("terminalProfiles")->as_array();
  // The profiles are looked up by name and not by position or number, so further ones may be added
  // without touching this test.
  EXPECT_NE(std::find(profiles.begin(), profiles.end(), json::Value("shell")), profiles.end());
  EXPECT_NE(std::find(profiles.begin(), profiles.end(), json::Value("claude-interactive")), profiles.end());

  auto anonymous = get(port, "/api/layout-presets");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401u);
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

// Walks one project through broken, listed, repaired and listed again. The broken files are
// written before the child starts, so what the list shows depends on validate and not on the time
// of writing.
TEST(KivdProgram, QuarantineOfASplitLayoutProjectOverHttp) {
  Home home;
  const fs::path p1 = home.root() / "p1";
  // The rez.json with format 2 makes p1 a split-layout project; "plain" has just a project.json
  // and serves as the contrast at the end.
  rez::testing::write_file(p1 / "rez.json", R"({"format":2,"id":"p1"})");
  rez::testing::write_file(p1 / "docs/prd/s1.md", "---\nid: s1\ntitle: x\n");
  // The fault is the mismatch between the file's name, designs, and the id inside it, drafts. The
  // JSON itself is valid.
  rez::testing::write_file(p1 / "folders/designs.json", R"({"id":"drafts","name":"D","createdAt":"2026-01-01T00:00:00Z"})");
  rez::testing::write_file(home.root() / "plain/project.json", "{}");
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();

  // Only "1" and "true" read the files first: nothing is known before.
  for (const char* word : {"yes", "", "TRUE", "on"})
    EXPECT_EQ(call(port, "GET", std::string("/api/projects/p1/quarantine?validate=") + word)->body, R"({"files":[]})")
        << word;
  // The files are the same as in the calls above, which answered with an empty list; validate=1
  // makes the service read them, and both faults appear.
  auto listed = call(port, "GET", "/api/projects/p1/quarantine?validate=1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200u) << listed->body;
  auto doc = json::parse(listed->body);
  ASSERT_TRUE(doc) << listed->body;
  const auto& files = doc->find("files")->as_array();
  ASSERT_EQ(files.size(), 2u) << listed->body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : files[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "kind", "line", "message", "since"}));
  EXPECT_EQ(*files[0].find("path"), json::Value("docs/prd/s1.md"));
  EXPECT_EQ(*files[0].find("kind"), json::Value("prd"));
  EXPECT_EQ(*files[0].find("line"), json::Value(4u));
  EXPECT_EQ(*files[0].find("message"), json::Value("the front matter is not closed by a `---` line"));
  EXPECT_EQ(*files[1].find("path"), json::Value("folders/designs.json"));
  EXPECT_EQ(*files[1].find("kind"), json::Value("file"));
  EXPECT_EQ(*files[1].find("line"), json::Value(1u));
  // The message begins with the full path of this test's own folder, which differs from run to
  // run, so only its end is compared.
  EXPECT_TRUE(files[1].find("message")->as_string().ends_with("p1/folders/designs.json is named designs but says id: drafts"));
  const auto since = files[0].find("since")->as_uint();
  // The time is in milliseconds: a present-day value in seconds is around 1.7 thousand million and
  // would fall far short of this bound.
  EXPECT_GT(since, 1'700'000'000'000u);

  // Without validate the list is served as it stands; the times stay.
  auto again = json::parse(call(port, "GET", "/api/projects/p1/quarantine")->body);
  // The time tells when the fault was first found, so a second listing must repeat it and not set
  // a new one.
  EXPECT_EQ(again->find("files")->as_array().at(0).find("since")->as_uint(), since);

  // Covers two ways out of the list: this file is repaired, with its front matter closed and
  // further fields added, and the other one is deleted.
  rez::testing::write_file(p1 / "docs/prd/s1.md", "---\nid: s1\ntitle: x\nlevel: 1\nstatus: draft\ncreatedAt: c\n---\n");
  fs::remove(p1 / "folders/designs.json");
  auto fixed = call(port, "GET", "/api/projects/p1/quarantine?validate=true");
  EXPECT_EQ(fixed->body, R"({"files":[]})");

  // A project without the split layout has nothing to check, so it gets an empty list and not an
  // error.
  EXPECT_EQ(call(port, "GET", "/api/projects/plain/quarantine?validate=1")->body, R"({"files":[]})");
  // The capital letter breaks the rule for project ids, so the answer is 400 for a bad request and
  // not 404 for an unknown project.
  auto bad = call(port, "GET", "/api/projects/Bad/quarantine");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_NE(bad->body.find("project id 'Bad' may only contain lowercase letters, digits, '-' and '_'"),
            std::string::npos)
      << bad->body;
}

namespace {
// Gives an empty list for a value that is no array and skips entries without a text id, so a wrong
// document shows up as a failed comparison instead of a crash.
std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> ids;
  if (list.is_array())
    for (const auto& e : list.as_array())
      if (const json::Value* id = e.find("id"); id && id->is_string()) ids.push_back(id->as_string());
  return ids;
}

// Every workspace file of the root that exists parses as JSON.
void expect_workspace_files_parse(const fs::path& root) {
  // Holds the names of both the single-file and the split form, so one check serves either. A name
  // that is absent is passed over.
  for (const char* f : {"workspace.local.json", "workspace.json", "workspace/groups.json",
                        "workspace/project-types.json", "workspace/spaces.json", "workspace/space-types.json",
                        "workspace/space-templates.json"}) {
    if (!fs::exists(root / f)) continue;
    EXPECT_TRUE(json::parse(rez::testing::read_file(root / f))) << f;
  }
}
}  // namespace

// One service goes through the whole test, and later steps rely on earlier ones: "general" is
// removed halfway, so after that "coding" is the only type and stands at index 0.
TEST(KivdProgram, WorkspaceDocumentOverHttp) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const fs::path root = svc.home.root();
  // A failed call gives a default Answer, so the callers can compare the status without testing
  // for a value first.
  auto get_config = [&] {
    auto r = call(port, "GET", "/api/config", "", "ui");
    EXPECT_TRUE(r);
    return r ? *r : Answer{};
  };

  // A fresh root: the default document in the split form.
  auto first = get_config();
  ASSERT_EQ(first.status, 200u) << first.body;
  auto cfg = json::parse(first.body);
  ASSERT_TRUE(cfg);
  // This and the references taken from it point into cfg, which therefore has to outlive them.
  const json::Value& w = *cfg->find("config");
  EXPECT_EQ(*w.find("version"), json::Value(33u));
  const json::Value& types = *w.find("projectTypes");
  EXPECT_EQ(ids_of(types), (std::vector<std::string>{"coding", "general"}));
  EXPECT_EQ(types.as_array()[0].find("views")->as_array().size(), 37u);
  EXPECT_EQ(types.as_array()[0].find("sections")->as_array().size(), 6u);
  // A missing key and an empty list are different things here: "coding" carries no rails of its
  // own, while "general" states an empty right rail.
  EXPECT_FALSE(types.as_array()[0].find("rails"));
  EXPECT_EQ(json::write(*types.as_array()[1].find("rails")), R"({"right":[]})");
  EXPECT_EQ(ids_of(*w.find("rails")->find("left")),
            (std::vector<std::string>{"rail_projects", "rail_progress", "rail_steps"}));
  EXPECT_FALSE(w.find("ui"));
  for (const char* f : {"workspace.local.json", "workspace/groups.json", "workspace/project-types.json",
                        "workspace/spaces.json", "workspace/space-types.json", "workspace/space-templates.json"})
    EXPECT_TRUE(fs::exists(root / f)) << f;

  // A hand edit shows on the next read.
  auto types_file = json::parse(rez::testing::read_file(root / "workspace/project-types.json"));
  ASSERT_TRUE(types_file);
  types_file->as_array()[0].as_object().set("label", "Hand coded");
  { std::ofstream(root / "workspace/project-types.json") << json::write_pretty(*types_file); }
  // The stream above is a temporary, closed and written out at the end of its statement, so this
  // request finds the finished file. The service must read it again and not answer from memory.
  auto edited = json::parse(get_config().body);
  EXPECT_EQ(*edited->find("config")->find("projectTypes")->as_array()[0].find("label"), json::Value("Hand coded"));

  // Groups.
  auto g = call(port, "POST", "/api/config/groups", R"({"label":" A "})", "ui");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->status, 200u) << g->body;
  auto groups = json::parse(g->body);
  const json::Value& g0 = groups->find("groups")->as_array().at(0);
  // The blanks around the label are cut off before it is stored, which is also why a label of two
  // blanks is refused below as empty.
  EXPECT_EQ(*g0.find("label"), json::Value("A"));
  EXPECT_EQ(*g0.find("order"), json::Value(0));
  const std::string gid = g0.find("id")->as_string();
  // The id is "g_" and 12 hexadecimal digits, 14 characters together. The search two lines down
  // starts at index 2, because the prefix holds characters that are not such digits.
  EXPECT_EQ(gid.size(), 14u);
  EXPECT_EQ(gid.substr(0, 2), "g_");
  EXPECT_EQ(gid.find_first_not_of("0123456789abcdef", 2), std::string::npos);

  // The rows also fix which fault is reported first. Both view rows name the unknown "zzz" in
  // after: with the id "tasks" the answer is 400 for the existing id, and with "new" it is 404 for
  // the unknown view.
  struct Refusal {
    std::string method;
    const char *target, *body;
    unsigned status;
    const char* error;
  } refusals[] = {
      {"POST", "/api/config/groups", R"({"id":"nope","label":"x"})", 404, "no such group 'nope'"},
      {"POST", "/api/config/groups", R"({"label":"  "})", 400, "a group needs a non-empty label"},
      {"POST", "/api/config/types", R"({"id":"electronics","label":"E"})", 400,
       "'electronics' is a project type REZ 0.5.2 removed (projects of it open as coding); pick another id"},
      {"POST", "/api/config/types", R"({"preset":"Coding"})", 400, "unknown preset 'Coding'. Known: general, coding"},
      {"POST", "/api/config/types", R"({"preset":"coding"})", 400, "project type 'coding' already exists"},
      {"POST", "/api/config/types/coding/widgets", R"({"target":"rail:top","component":"doc"})", 400,
       "rail must be 'rail:left' or 'rail:right', got 'rail:top'"},
      {"POST", "/api/config/types/coding/views", R"({"id":"tasks","label":"T","after":"zzz"})", 400,
       "view 'tasks' already exists in 'coding'"},
      {"POST", "/api/config/types/coding/views", R"({"id":"new","label":"T","after":"zzz"})", 404,
       "no such view: zzz"},
      {"DELETE", "/api/config/types/coding/widgets/nope?target=tasks", "", 404, "no such widget: nope"},
      {"POST", "/api/config/types/coding/views/nope/hidden", R"({"hidden":true})", 404, "no such view: nope"},
  };
  for (const auto& r : refusals) {
    auto got = call(port, r.method, r.target, r.body, "ui");
    ASSERT_TRUE(got) << r.target;
    EXPECT_EQ(got->status, r.status) << r.target << " " << got->body;
    // The expected body is built with json::write, so quotes in a message are escaped by the same
    // rules as in the service's answer.
    EXPECT_EQ(got->body, json::write(json::Value(json::Object{{"error", r.error}}))) << r.target;
  }
  // A new type's body is `preset` and the type's own keys, as an object: an
  // array or a preset that is no text adds nothing; a null preset is none.
  const std::pair<const char*, const char*> bad_types[] = {
      {"[]", "invalid type: sequence, expected struct TypeBody"},
      {R"({"id":"t9","label":"Nine","preset":1})", "preset: invalid type: integer `1`, expected a string"},
  };
  // A body of the wrong shape gets 422, unlike the 400 for a well-formed body that breaks a rule.
  // Only the telling part of the message is searched for.
  for (const auto& [bad, why] : bad_types) {
    auto got = call(port, "POST", "/api/config/types", bad, "ui");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 422u) << bad;
    EXPECT_NE(got->body.find(why), std::string::npos) << got->body;
  }
  // The quotes belong to the search, so the id itself is meant. The refused body named t9, and a
  // refusal must leave no trace in the document.
  EXPECT_EQ(get_config().body.find("\"t9\""), std::string::npos);
  auto nine = call(port, "POST", "/api/config/types", R"({"label":"Nine","preset":null,"id":"t9"})", "ui");
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->body, R"({"ok":true,"id":"t9"})");
  // Takes the extra type out again; the check on the last type below needs the list to shrink to
  // "coding" alone.
  EXPECT_EQ(call(port, "DELETE", "/api/config/types/t9", "", "ui")->body, R"({"ok":true})");

  // Widgets, views and types.
  auto widget = call(port, "POST", "/api/config/types/general/widgets",
                     R"({"target":"rail:left","component":"doc"})", "ui");
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->status, 200u) << widget->body;
  auto hidden = call(port, "POST", "/api/config/types/coding/views/tasks/hidden", R"({"hidden":true})", "ui");
  EXPECT_EQ(hidden->body, R"({"ok":true,"viewId":"tasks","hidden":true})");
  EXPECT_EQ(call(port, "DELETE", "/api/config/types/general", "", "ui")->body, R"({"ok":true})");
  // There is no type "zzz", yet the answer is about the last type: with one type left, that rule
  // is applied before the id is looked up.
  auto last = call(port, "DELETE", "/api/config/types/zzz", "", "ui");
  EXPECT_EQ(last->status, 400u);
  EXPECT_EQ(last->body, R"({"error":"cannot remove the last project type"})");

  // The whole document: the agents' permission changes only from the window.
  auto doc = json::parse(get_config().body);
  // A copy, so the permission can be changed here and the same document sent twice, first as "cli"
  // and then as "ui".
  json::Value put = *doc->find("config");
  put.as_object()["terminal"].as_object().set("agents", json::Object{{"permission", "ask"}});
  // The call succeeds, yet the permission is left out of what is stored. A status of 200 alone
  // therefore does not tell an agent that each of its changes was taken.
  auto by_agent = call(port, "PUT", "/api/config", json::write(put), "cli");
  ASSERT_TRUE(by_agent);
  EXPECT_EQ(by_agent->status, 200u) << by_agent->body;
  auto stored = json::parse(get_config().body);
  EXPECT_FALSE(stored->find("config")->find("terminal")->find("agents"));  // still "skip", the default
  // The same body again; only the client's name differs, so that is what decides.
  auto by_window = call(port, "PUT", "/api/config", json::write(put), "ui");
  EXPECT_EQ(by_window->status, 200u) << by_window->body;
  stored = json::parse(get_config().body);
  EXPECT_EQ(*stored->find("config")->find("terminal")->find("agents")->find("permission"), json::Value("ask"));
  // Two coding views "x": refused, nothing stored.
  json::Value dup = *stored->find("config");
  // A reference into dup, so the two views added below become part of the document that is sent.
  auto& views = dup.as_object()["projectTypes"].as_array()[0].as_object()["views"].as_array();
  views.push_back(json::Object{{"id", "x"}, {"label", "X"}});
  views.push_back(json::Object{{"id", "x"}, {"label", "Y"}});
  // Kept as raw text, so that the comparison after the refusal would catch even a rewrite with the
  // same meaning.
  const std::string before = rez::testing::read_file(root / "workspace/project-types.json");
  auto refused = call(port, "PUT", "/api/config", json::write(dup), "ui");
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->body, R"({"error":"duplicate view id 'x' in project type 'coding'"})");
  EXPECT_EQ(rez::testing::read_file(root / "workspace/project-types.json"), before);

  // A local file that is not a document: refused, left as it is.
  { std::ofstream(root / "workspace.local.json") << "["; }
  // Answering with defaults would hide the damage, and writing them would destroy what the user
  // could still repair. So the read fails, names the file and leaves its single "[" in place.
  auto bad = get_config();
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, json::write(json::Value(json::Object{
                            {"error", (root / "workspace.local.json").string() +
                                          " is not a valid workspace document. Fix it or delete it to regenerate this "
                                          "machine's settings (the shared groups and types are in workspace/)."}})));
  EXPECT_EQ(rez::testing::read_file(root / "workspace.local.json"), "[");
}

// The old document holds nothing but version 0, so whatever else the answer contains was filled in
// by the upgrade.
TEST(KivdProgram, OldSingleFileWorkspaceIsUpgradedOverHttp) {
  Home home;
  // Opening a file for writing does not create its folder, and the file must be there before the
  // child starts.
  fs::create_directories(home.root());
  { std::ofstream(home.root() / "workspace.json") << R"({"version":0})"; }
  // REZ_STORE_FORMAT 1 is set for this child; the check of the folder at the end shows that the
  // workspace then remains a single file.
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}, {"REZ_STORE_FORMAT", "1"}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  auto r = call(port, "GET", "/api/config", "", "ui");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200u) << r->body;
  auto w = json::parse(r->body);
  const json::Value& c = *w->find("config");
  EXPECT_EQ(*c.find("version"), json::Value(33u));
  auto ids = ids_of(*c.find("projectTypes"));
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "coding");
  EXPECT_EQ(ids.back(), "general");
  EXPECT_EQ(json::write(*c.find("dodezidov")),
            R"({"enabled":false,"projectsSweepPending":true,"dailyOperationCap":50,"autoCaptureEnabled":true,"recallMinScore":0.03})");
  // The upgrade must reach the disk and not just the answer, or it would have to be repeated on
  // each read.
  auto stored = json::parse(rez::testing::read_file(home.root() / "workspace.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->find("version"), json::Value(33u));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.root()))
    if (e.path().filename().string().starts_with("workspace")) names.push_back(e.path().filename().string());
  // No second file whose name starts with "workspace" may be left in the root, such as a temporary
  // copy or the split form's workspace.local.json.
  EXPECT_EQ(names, std::vector<std::string>{"workspace.json"});
}

// Forty concurrent edits while a reader polls: none is lost, every read
// answers; then writers killed at random points leave whole files.
TEST(KivdProgram, ConcurrentWorkspaceEditsLoseNothingAndSurviveKills) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  // The first read sets up the fresh workspace, so the threads below compete over edits and not
  // over its creation.
  ASSERT_EQ(call(port, "GET", "/api/config", "", "ui")->status, 200u);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad_reads{0};
  // The threads only count failures in atomics; the main thread judges them once the threads have
  // ended.
  std::thread reader([&] {
    while (!done) {
      auto r = call(port, "GET", "/api/config", "", "ui");
      ++reads;
      if (!r || r->status != 200) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  // Each turn starts two threads, 40 in all, which change two different lists. The index is
  // captured by value, since the loop variable changes while the threads run.
  for (int i = 0; i < 20; ++i) {
    writers.emplace_back([&, i] {
      auto r = call(port, "POST", "/api/config/groups",
                    R"({"label":"group )" + std::to_string(i) + "\"}", "ui");
      if (!r || r->status != 200) ++failed;
    });
    writers.emplace_back([&, i] {
      auto r = call(port, "POST", "/api/config/types/coding/widgets",
                    R"({"target":"tasks","component":"doc","id":"w)" + std::to_string(i) + "\"}", "ui");
      if (!r || r->status != 200) ++failed;
    });
  }
  // The order matters: the writers end first, then the flag is set, then the reader is joined, so
  // reads go on until the last edit has been answered. Destroying a thread that was not joined
  // would end the program.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  // Without at least one read, a count of zero bad reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  auto w = json::parse(call(port, "GET", "/api/config", "", "ui")->body);
  const json::Value& c = *w->find("config");
  EXPECT_EQ(c.find("projectGroups")->as_array().size(), 20u);
  // Counts the widgets in the view "tasks" of "coding" whose id starts with "w", as w0 to w19 do.
  // The comparison gives true or false, which adds 1 or 0.
  std::size_t mine = 0;
  for (const auto& t : c.find("projectTypes")->as_array())
    if (*t.find("id") == json::Value("coding"))
      for (const auto& v : t.find("views")->as_array())
        if (*v.find("id") == json::Value("tasks"))
          for (const auto& x : v.find("widgets")->as_array()) mine += x.find("id")->as_string().starts_with("w");
  EXPECT_EQ(mine, 20u);
  // The children started below use the same home, so this service has to be gone before the first
  // of them starts.
  svc.stop();

  // Kills in the middle of streams of edits: every file stays whole.
  std::mt19937 rng(12345);
  // All 12 rounds work on the same home, so each child but the first starts from what a killed one
  // left behind, and becoming healthy is a test in itself.
  for (int round = 0; round < 12; ++round) {
    Child k(svc.home, {"--data-dir", svc.home.data().string(), "--root", svc.home.root().string(), "--port", "0"},
            {{"MACHINE_TOKEN", kToken}});
    // A killed child cannot clean up after itself, so each round ends by deleting kivd.json. Left
    // in place, it could give this call the port of the dead child.
    auto info = wait_info(svc.home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t p = port_of(*info);
    ASSERT_TRUE(wait_healthy(p)) << k.err();
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (int s = 0; s < 4; ++s)
      streams.emplace_back([&, s] {
        // The answers are ignored on purpose: once the child is killed, the calls still to come
        // fail, and that is expected. Streams 0 and 2 add groups, 1 and 3 add widgets.
        for (int n = 0; !stop; ++n) {
          if (s % 2 == 0)
            (void)call(p, "POST", "/api/config/groups", R"({"label":"k)" + std::to_string(n) + "\"}", "ui");
          else
            (void)call(p, "POST", "/api/config/types/coding/widgets",
                       R"({"target":"tasks","component":"doc"})", "ui");
        }
      });
    // Waits 20 to 169 ms, so that the kills fall at different points in the streams.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
    // SIGKILL cannot be caught, so the child gets no chance to finish a write. The streams are
    // stopped only afterwards, which keeps edits under way at the moment of the kill.
    k.signal(SIGKILL);
    k.wait();
    stop = true;
    // The threads use stop and the port by reference, so they must end before this round's
    // variables do.
    for (auto& t : streams) t.join();
    ::unlink((svc.home.data() / "kivd.json").c_str());
    // With the child dead, nothing writes any more. A file cut off in the middle would fail to
    // parse here; edits not yet stored may be lost, and are not counted.
    expect_workspace_files_parse(svc.home.root());
  }
}

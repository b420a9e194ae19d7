/*
 * Checks the rules that turn readings of a machine into the rows and the light of a health board,
 * and the probes behind them. Many tests hand literal JSON or small structs to one row builder and
 * compare the state, message, fix or tool that comes out. Others run real shell scripts posing as
 * `node`, or install callbacks as the board's sources and build the whole board from them. Sources
 * and caches belong to the process, so tests that count reads or build a board clear the caches
 * first, and the board tests set their sources before building.
 */
#include <gtest/gtest.h>

#include <memory>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"
#include "local/health_board/health_board.hpp"
#include "local/health_board/records.hpp"

namespace hb = rez::health_board;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string hb_str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->get_string() ? *m->get_string() : std::string("<none>");
}
// The parse result is dereferenced unchecked, so the text must be valid JSON; the callers here
// pass literals.
json::Value hb_parse(std::string_view text) { return *json::parse(text); }

// Level and state are the inputs the light is tested on; the other fields are filler.
json::Value hb_row(std::string_view level, std::string_view state) {
  return hb::check_item("x", "X", "", level, state, "");
}

// A program named `node` in a folder of its own: the shell script given.
fs::path hb_fake_node(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  const fs::path p = dir / "node";
  // The shebang lets the file be started directly as a program, and the mode set next gives it the
  // execute bit; it needs both to stand in for a real `node`.
  rez::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace

// The light takes the worst thing found: a crucial problem makes it red, otherwise an optional row
// that is a problem or starting makes it amber. Rows that are absent or off leave it green, and so
// does an empty board.
TEST(HealthBoard, TheLightAndItsCounters) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> rows;
    const char* light;
    int crucial;
    int optional;
  };
  // The counters take problems alone: the starting row of the first case turns the light amber
  // while both counters stay 0. The third case has one crucial and two optional problems, hence
  // red, 1 and 2.
  const std::vector<Case> cases = {
      {{{"crucial", "ok"}, {"optional", "starting"}}, "amber", 0, 0},
      {{{"crucial", "ok"}, {"optional", "problem"}}, "amber", 0, 1},
      {{{"crucial", "problem"}, {"optional", "problem"}, {"optional", "problem"}}, "red", 1, 2},
      {{{"crucial", "ok"}, {"optional", "absent"}, {"optional", "off"}}, "green", 0, 0},
      {{}, "green", 0, 0},
  };
  for (const auto& c : cases) {
    json::Array items;
    for (auto [l, s] : c.rows) items.push_back(hb_row(l, s));
    const json::Value b = hb::finish(std::move(items), "2027-01-02T10:00:00Z");
    // The nine characters are {"light": in full, so this pins the light as the first key written,
    // which a lookup by key would not notice.
    EXPECT_EQ(json::write(b).substr(0, 9), "{\"light\":");
    EXPECT_EQ(hb_str(b, "light"), c.light);
    EXPECT_EQ(*b.find("crucialProblems"), json::Value(c.crucial));
    EXPECT_EQ(*b.find("optionalProblems"), json::Value(c.optional));
    EXPECT_EQ(hb_str(b, "checkedAt"), "2027-01-02T10:00:00Z");
  }
  // The row's keys in their order, a tool of none written as null.
  EXPECT_EQ(json::write(hb::check_item("a", "A", "p", "crucial", "ok", "m")),
            R"({"id":"a","name":"A","purpose":"p","level":"crucial","state":"ok","message":"m","fix":null,"tool":null})");
  EXPECT_EQ(json::write(hb::check_again()), R"({"label":"Check again","method":"GET","path":"/api/health/services?fresh=1"})");
}

TEST(HealthBoard, NodeVersionsAndTheNodeRow) {
  // The bar is 22.19, major number first: 21.99.0 fails in spite of its high minor, and 23.0.0
  // passes with minor 0. Leading v's are skipped, even two of them. A version without a readable
  // minor, such as "22" or "22.19x", counts as too old.
  const std::vector<std::pair<const char*, bool>> versions = {
      {"v22.18.1", false}, {"23.0.0", true}, {"22.19.0", true}, {"22", false}, {"v22.19", true},
      {"vv24.1.0", true},  {"21.99.0", false}, {"node", false}, {"22.19x", false}, {"", false}};
  for (auto [v, ok] : versions) EXPECT_EQ(hb::node_new_enough(v), ok) << v;

  // The pair is what run_node returns on success: the program's path, then the version line. The
  // path shows up in the message, so the reader can tell which of several installed nodes was
  // asked.
  const json::Value old = hb::node_row(std::pair<std::string, std::string>{"/usr/bin/node", "v22.18.1"});
  EXPECT_EQ(hb_str(old, "state"), "problem");
  EXPECT_EQ(hb_str(old, "message"), "Node.js v22.18.1 (/usr/bin/node) is older than 22.19. " + hb::node_hint());
  EXPECT_EQ(hb_str(*old.find("fix"), "label"), "Check again");
  EXPECT_EQ(hb_str(hb::node_row(std::pair<std::string, std::string>{"/n", "v23.0.0"}), "message"), "Node.js v23.0.0 (/n).");
  // A failed probe goes into the same function, and its sentence is put between "Not found: " and
  // the hint. The sentence therefore has to bring its own full stop.
  const json::Value missing = hb::node_row(rez::fail("there is no node on the PATH."));
  EXPECT_EQ(hb_str(missing, "message"), "Not found: there is no node on the PATH. " + hb::node_hint());
  // The Linux hint names no Windows installer.
  EXPECT_EQ(hb::node_hint().find("winget"), std::string::npos);
  EXPECT_NE(hb::node_hint().find("or with your package manager. Then restart REZ."), std::string::npos);
}

// Runs run_node against scripts that end by themselves, covering its ways out other than the time
// limit and a failure to start.
TEST(HealthBoard, TheNodeProbeOnRealChildren) {
  rez::testing::TempDir t;
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    std::string expect;  // the first line, or the sentence
  };
  // In the first case the output is trimmed, cut at the first newline and trimmed again, which
  // leaves "v22.19.0". A silent exit 0 is still a failure, since there is no version to report.
  // When stderr has text it is preferred to the exit status, so "bad option" hides the 9. The last
  // case shows that an argument with a space reaches the program in one piece.
  const std::vector<Case> cases = {
      {"version", "echo '  v22.19.0  '\necho second line", true, "v22.19.0"},
      {"silent", "exit 0", false, "it ended with exit status: 0"},
      {"stderr", "echo 'bad option' >&2\nexit 9", false, "bad option"},
      {"killed", "kill -9 $$", false, "it ended with signal: 9"},
      {"args", "echo \"$1|$2\"", true, "--a|b c"},
  };
  for (const auto& c : cases) {
    const fs::path dir = t.path() / c.name;
    const fs::path prog = hb_fake_node(dir, c.script);
    // The folder of the case stands first on the path, so its script is found before any node
    // installed on the machine.
    auto r = hb::run_node({"--a", "b c"}, (dir.string() + ":/usr/bin:/bin"), std::chrono::seconds(4));
    // Has to be an ASSERT: the lines below read the value or the error according to c.ok, and the
    // wrong one must not be touched.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? r->second : r.error().message);
    if (c.ok) {
      EXPECT_EQ(r->first, prog.string());
      EXPECT_EQ(r->second, c.expect);
    } else {
      EXPECT_EQ(r.error().message, c.expect) << c.name;
    }
  }
  // The folder "empty" is never created, and the system folders are left off the path, because a
  // node installed there would be found and spoil the case.
  auto none = hb::run_node({"--version"}, (t.path() / "empty").string(), std::chrono::seconds(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "there is no node on the PATH.");
}

// Stopping the direct child is not enough, as a script can leave children running in the
// background. This one starts a sleep, notes both process ids and then waits, so that both are
// alive when the 1 s limit passes.
TEST(HealthBoard, ANodeThatNeverAnswersIsStoppedAtItsLimitWithItsGroup) {
  rez::testing::TempDir t;
  const fs::path pidfile = t.path() / "pids";
  // The script and a child of its own: both must be gone after the limit.
  hb_fake_node(t.path() / "slow", "sleep 30 &\necho $! > " + pidfile.string() + ".child\necho $$ > " + pidfile.string() +
                                   "\nwait");
  const auto began = std::chrono::steady_clock::now();
  auto r = hb::run_node({"--version"}, (t.path() / "slow").string() + ":/usr/bin:/bin", std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "it did not answer within 1 s");
  // The bound is loose on purpose: it leaves room for the limit, the collecting of leftover output
  // and a slow machine, yet stays far below the 30 s that the sleep would take.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The plain file holds the id of the shell, the ".child" file that of its background sleep.
  for (const auto* suffix : {"", ".child"}) {
    const std::string text = rez::testing::read_file(pidfile.string() + suffix);
    ASSERT_FALSE(text.empty()) << suffix;
    const pid_t pid = std::stoi(text);
    bool alive = true;
    // A killed process can stay visible for a moment, so the check repeats up to 40 times with 50
    // ms between, about 2 s, before it counts as a survivor.
    for (int i = 0; i < 40 && alive; ++i) {
      alive = rez::testing::process_alive(pid);
      if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(alive) << "pid " << pid << suffix;
  }
}

// Follows one counter through service_reading: a call that raises `reads` went to the reader, and
// one that leaves it alone was answered from the cache or by the switched-off object.
TEST(HealthBoard, ServiceReadingsAreKeptPerGenerationUnlessFresh) {
  std::atomic<int> reads{0};
  bool enabled = true;
  hb::ServiceReadingHooks hooks;
  // Captures the flag by reference, so that flipping `enabled` further down changes the answer
  // without new hooks.
  hooks.is_enabled = [&](std::string_view) { return enabled; };
  // The running count is put into the reading, so no two readings are equal. Equality of two
  // results then proves that the second came from the cache.
  hooks.read = [&](std::string_view id) -> std::optional<json::Value> {
    ++reads;
    return json::Object{{"id", id}, {"n", reads.load()}};
  };
  // The cache lives as long as the process; an entry left by another test would make the first
  // counts wrong.
  hb::forget_caches();
  // A reading taken fresh also fills the cache.
  auto a = hb::service_reading("dodezidov", "D", true, hooks);
  auto b = hb::service_reading("dodezidov", "D", false, hooks);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(a, b);
  hb::advance_services_generation();  // a start begins
  // The stored entry is still young, but it carries the old generation and no longer counts. The
  // reader runs again and returns n = 2, where b has n = 1.
  auto c = hb::service_reading("dodezidov", "D", false, hooks);
  EXPECT_EQ(reads, 2);
  EXPECT_NE(b, c);
  hb::service_reading("dodezidov", "D", false, hooks);
  EXPECT_EQ(reads, 2);
  hb::service_reading("dodezidov", "D", true, hooks);
  EXPECT_EQ(reads, 3);
  // Any other service is read every time.
  hb::service_reading("n8n", "n8n", false, hooks);
  hb::service_reading("n8n", "n8n", false, hooks);
  EXPECT_EQ(reads, 5);
  // A switched-off service answers the fixed object without being read.
  enabled = false;
  // The switch is asked before the cache and the reader, so the count stays at 5.
  auto off = hb::service_reading("supabase", "Supabase", false, hooks);
  EXPECT_EQ(reads, 5);
  ASSERT_TRUE(off);
  EXPECT_EQ(json::write(*off),
            R"({"id":"supabase","name":"Supabase","managed":true,"installed":false,"running":false,"reachable":false})");
  // A reader that has nothing caches nothing.
  enabled = true;
  hooks.read = [&](std::string_view) -> std::optional<json::Value> {
    ++reads;
    return std::nullopt;
  };
  // Moves on to a new generation, so that nothing stored earlier can answer the two calls below.
  // Both must reach the reader, taking the count from 5 to 7.
  hb::advance_services_generation();
  EXPECT_FALSE(hb::service_reading("supabase", "S", false, hooks));
  EXPECT_FALSE(hb::service_reading("supabase", "S", false, hooks));
  EXPECT_EQ(reads, 7);
}

// The supervisor's word changes a row that is a problem and leaves ok and off rows as they are,
// even when it reports a failure.
TEST(HealthBoard, TheSupervisorsOverlay) {
  const json::Value fix = hb::action("Start", "POST", "/api/zavava/service/start");
  const json::Value other_fix = hb::action("Logs", "GET", "/x");
  // "Not running." serves as a marker: finding it alone in the result means that the report did
  // not touch the message.
  auto zavava = [&](std::string_view state, json::Value f) {
    return hb::check_item("zavava", "Z", "", "crucial", state, "Not running.", std::move(f));
  };
  std::vector<std::string> acked;
  auto ack = [&](std::string_view id) { acked.emplace_back(id); };
  struct Case {
    const char* state;
    json::Value fix;
    std::optional<hb::SupervisorReport> report;
    const char* want_state;
    const char* want_message;
    json::Value want_fix;
  };
  // For "failed" the report's message replaces the row's, but a fix the row already has wins over
  // the report's. "starting" replaces state and message and drops the fix, since there is nothing
  // to press while it comes up. "up" matters when its last flag is true: the row then becomes
  // starting and keeps its message with a sentence added. An unknown word such as "other" changes
  // nothing, whatever the flag.
  const std::vector<Case> cases = {
      {"problem", nullptr, std::nullopt, "problem", "Not running.", nullptr},
      {"ok", nullptr, hb::SupervisorReport{"failed", "boom", other_fix}, "ok", "Not running.", nullptr},
      {"off", nullptr, hb::SupervisorReport{"failed", "boom", other_fix}, "off", "Not running.", nullptr},
      {"problem", fix, hb::SupervisorReport{"failed", "boom", other_fix}, "problem", "boom", fix},
      {"problem", nullptr, hb::SupervisorReport{"failed", "boom", other_fix}, "problem", "boom", other_fix},
      {"problem", fix, hb::SupervisorReport{"starting", "coming up", nullptr}, "starting", "coming up", nullptr},
      {"problem", fix, hb::SupervisorReport{"up", "", nullptr, true}, "starting",
       "Not running. It stopped a moment ago; REZ starts it again by itself.", nullptr},
      {"problem", fix, hb::SupervisorReport{"up", "", nullptr, false}, "problem", "Not running.", fix},
      {"problem", fix, hb::SupervisorReport{"other", "", nullptr, true}, "problem", "Not running.", fix},
  };
  for (const auto& c : cases) {
    const json::Value out = hb::apply_supervisor_report(zavava(c.state, c.fix), c.report, ack);
    EXPECT_EQ(hb_str(out, "state"), c.want_state);
    EXPECT_EQ(hb_str(out, "message"), c.want_message);
    EXPECT_EQ(*out.find("fix"), c.want_fix) << c.want_message;
  }
  // The list grows across all nine cases, so it is checked after the loop: exactly one of them
  // acknowledges, and a second call from any case would fail here.
  EXPECT_EQ(acked, std::vector<std::string>{"zavava"});
}

// A provider kind gets a row for its active implementation, and that row is optional and carries
// no fix.
TEST(HealthBoard, ProviderRows) {
  struct Case {
    const char* kind;
    const char* id;  // none: no row
    const char* name;
    const char* state;
    const char* message;
  };
  // No row comes out when the active id is missing, matches no implementation, or belongs to one
  // that is planned. Otherwise "ready" gives ok, "needs_setup" gives problem, and an unknown state
  // or no health at all gives absent. A label that is missing or no string falls back: to
  // "Provider" for the kind, to the id for the implementation. The detail becomes a sentence with
  // a capital first letter and a single full stop, so "runs here..." turns into "Runs here.", and
  // "ß" grows into two letters.
  const std::vector<Case> cases = {
      {R"({"kind":"llm","label":"Models","summary":"s","active":"a","implementations":[{"id":"a","label":"Local","health":{"state":"ready","detail":"runs here..."}}]})",
       "provider:llm", "Models: Local", "ok", "Runs here."},
      {R"({"kind":"k","active":"b","implementations":[{"id":"a"}]})", nullptr, "", "", ""},
      {R"({"kind":"k","implementations":[{"id":"a"}]})", nullptr, "", "", ""},
      {R"({"kind":"k","active":"a","implementations":[{"id":"a","health":{"state":"planned"}}]})", nullptr, "", "", ""},
      {R"({"kind":"k","active":"a","implementations":[{"id":"a","health":{"state":"needs_setup","detail":"ok"}}]})",
       "provider:k", "Provider: a", "problem", "Ok."},
      {R"({"kind":"k","active":"a","implementations":[{"id":"a","health":{"state":"weird","detail":"x"}}]})",
       "provider:k", "Provider: a", "absent", "X."},
      {R"({"active":"a","implementations":[{"id":"a","label":7}]})", "provider:", "Provider: a", "absent", ""},
      {R"({"kind":"k","active":"a","implementations":[{"id":"a","health":{"state":"ready","detail":"ßig"}}]})",
       "provider:k", "Provider: a", "ok", "SSig."},
  };
  for (const auto& c : cases) {
    auto r = hb::provider_row(hb_parse(c.kind));
    // A null id in the table stands for "no row expected"; the line after it skips the field
    // checks for those cases.
    ASSERT_EQ(r.has_value(), c.id != nullptr) << c.kind;
    if (!r) continue;
    EXPECT_EQ(hb_str(*r, "id"), c.id);
    EXPECT_EQ(hb_str(*r, "name"), c.name);
    EXPECT_EQ(hb_str(*r, "level"), "optional");
    EXPECT_EQ(hb_str(*r, "state"), c.state);
    EXPECT_EQ(hb_str(*r, "message"), c.message) << c.kind;
    EXPECT_TRUE(r->find("fix")->is_null());
  }
}

// Covers the way from catalogue entries and their readings to rows, then to the Docker row and the
// light.
TEST(HealthBoard, CatalogueServicesAndDocker) {
  auto entry = [](const char* id, bool docker) {
    return json::Value(json::Object{{"id", id}, {"description", std::string("about ") + id}, {"requiresDocker", docker}});
  };
  auto status = [](bool installed, bool running, bool reachable) {
    return json::Value(json::Object{{"installed", installed}, {"running", running}, {"reachable", reachable}});
  };
  // Seven entries give five rows: dodezidov is left out, and so is "gone", which has no reading.
  // supabase and n8n have the same reading, installed but not running, yet the first comes out as
  // a problem and the second as off. redis runs without being reachable, which counts as starting.
  std::vector<hb::ServiceRowInput> in = {
      {entry("dodezidov", true), status(true, true, true)},  // the memory row covers it
      {entry("supabase", true), status(true, false, false)},
      {entry("n8n", false), status(true, false, false)},
      {entry("qdrant", true), status(false, false, false)},
      {entry("gone", false), std::nullopt},
      {entry("redis", true), status(true, true, false)},
      {entry("far", false), hb_parse(R"({"managed":false,"reachable":false,"name":"Far away"})")},
  };
  std::vector<std::string> docker;
  // The third argument is filled by the call with the services that need Docker. qdrant requires
  // it too but is not installed, so it is not listed, and dodezidov is missing because it has no
  // row here.
  json::Array rows = hb::service_rows(in, {}, docker);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(hb_str(rows[0], "id"), "service:supabase");
  EXPECT_EQ(hb_str(rows[0], "level"), "optional");
  EXPECT_EQ(hb_str(rows[0], "state"), "problem");
  EXPECT_EQ(hb_str(rows[0], "purpose"), "about supabase");
  EXPECT_EQ(hb_str(rows[1], "state"), "off");
  EXPECT_EQ(hb_str(rows[1], "tool"), "rez_service_start {id:\"n8n\"}");
  EXPECT_EQ(hb_str(rows[2], "state"), "absent");
  EXPECT_EQ(hb_str(*rows[2].find("fix"), "path"), "/api/services/qdrant/install");
  EXPECT_EQ(hb_str(rows[3], "state"), "starting");
  EXPECT_EQ(hb_str(rows[4], "name"), "Far away");
  // An unmanaged service cannot be started from here, so the message sends the reader to where it
  // runs instead of offering a start.
  EXPECT_EQ(hb_str(rows[4], "message"), "Does not answer, and REZ does not manage it: start it where it runs.");
  EXPECT_EQ(docker, (std::vector<std::string>{"supabase", "redis"}));
  // The light: optional problems make it amber, the project's own service red.
  EXPECT_EQ(hb_str(hb::finish(rows, ""), "light"), "amber");
  std::vector<std::string> again;
  // Naming qdrant as the project's own service turns the same reading from absent and optional
  // into a problem that is crucial. The order of the rows follows the input, so it is still at
  // index 2. A second list is used because the first already holds names.
  json::Array ours = hb::service_rows(in, {"qdrant"}, again);
  EXPECT_EQ(hb_str(ours[2], "state"), "problem");
  EXPECT_EQ(hb_str(ours[2], "level"), "crucial");
  EXPECT_EQ(hb_str(hb::finish(ours, ""), "light"), "red");

  // With no service needing Docker there is no row at all, whether or not Docker runs. The two
  // messages below differ in "needs" and "need", for one name and for several.
  EXPECT_FALSE(hb::docker_row({}, false));
  EXPECT_EQ(hb_str(*hb::docker_row({"supabase"}, false), "message"),
            "Not running; supabase needs it. Start Docker (or Podman), then Retry.");
  EXPECT_EQ(hb_str(*hb::docker_row({"supabase", "redis"}, false), "message"),
            "Not running; supabase, redis need it. Start Docker (or Podman), then Retry.");
  EXPECT_EQ(hb_str(*hb::docker_row({"supabase"}, true), "state"), "ok");
}

// Covers the rows of the fixed services, where the order in which a status is judged decides what
// the user is told and which button is offered.
TEST(HealthBoard, DaemonRows) {
  const hb::ToolsCopyStatus carried{std::nullopt, true};
  struct Case {
    const char* status;
    const char* state;
    const char* message;
    const char* fix_path;  // none: null
  };
  // A null fix_path demands that the fix is JSON null, so a button that appears where nothing can
  // be done fails the test too.
  auto expect_row = [](const json::Value& r, const Case& c) {
    EXPECT_EQ(hb_str(r, "state"), c.state) << c.status;
    EXPECT_EQ(hb_str(r, "message"), c.message);
    if (c.fix_path)
      EXPECT_EQ(hb_str(*r.find("fix"), "path"), c.fix_path);
    else
      EXPECT_TRUE(r.find("fix")->is_null());
  };
  // Answering is not enough: with "active" set to failed the row is a problem all the same. A
  // daemon serving another root is reported with its port and root, so that it is not taken for
  // this folder's. When nothing is installed, the start button depends on whether there is a copy
  // to install; without one the fix is null.
  const std::vector<Case> zavava = {
      {R"({"answering":true,"active":"active","port":7481})", "ok", "Answering on 127.0.0.1:7481.", nullptr},
      {R"({"answering":true,"active":"failed","binary":{"present":true}})", "problem",
       "It failed. Start runs it again; the logs say why it stopped.", "/api/zavava/service/start"},
      {R"({"otherRoot":"/elsewhere","port":7482})", "problem",
       "Not running for this folder: the daemon on 127.0.0.1:7482 serves another root: /elsewhere. Start runs one for "
       "this folder on a free port.",
       "/api/zavava/service/start"},
      {R"({"binary":{"present":true}})", "problem", "Not running.", "/api/zavava/service/start"},
      {R"({"binary":{"present":false,"canInstall":false}})", "problem",
       "Not installed, and this copy of REZ carries none. Install the REZ tools. Restart REZ: it copies the tools it "
       "carries when it starts.",
       nullptr},
      {R"({"binary":{"canInstall":true}})", "problem",
       "Not installed yet. Install copies the daemon REZ carries and starts it.", "/api/zavava/service/start"},
  };
  for (const auto& c : zavava) expect_row(hb::zavava_row(std::nullopt, hb_parse(c.status), carried), c);
  // A sentence given as the first argument switches the row off, whatever the status says.
  EXPECT_EQ(hb_str(hb::zavava_row(std::string("old store"), hb_parse("{}"), carried), "state"), "off");

  // Here "next" picks the row: running with next "none" counts as answering, even without the
  // "answering" key. For "restart" the first listed problem becomes the message, and an empty one
  // is replaced by the standard sentence so that the row never shows a blank.
  const std::vector<Case> zuzaro = {
      {R"({"answering":true,"port":9})", "ok", "Answering on 127.0.0.1:9.", nullptr},
      {R"({"running":true,"next":"none","port":9})", "ok", "Answering on 127.0.0.1:9.", nullptr},
      {R"({})", "problem", "Not running.", "/api/zuzaro/service/start"},
      {R"({"supported":false})", "off", "Not supported on this computer.", nullptr},
      {R"({"next":"fixNode","node":{"minimum":"24.0"}})", "problem",
       "It needs Node 24.0 or newer. Install a newer Node, then Retry.", "/api/zuzaro/service"},
      {R"({"next":"restart","problems":["old build"]})", "problem", "old build", "/api/zuzaro/service/restart"},
      {R"({"next":"restart","problems":[""]})", "problem", "It runs an older version or failed: restart it.",
       "/api/zuzaro/service/restart"},
      {R"({"next":"starting"})", "starting", "Starting: it should answer within a few seconds.", nullptr},
  };
  for (const auto& c : zuzaro) expect_row(hb::zuzaro_row(hb_parse(c.status), carried), c);
  // With no status to judge, the error itself becomes the message, while the purpose stays filled
  // in.
  const json::Value no_paths = hb::zuzaro_row(rez::fail("HOME is not set"), carried);
  EXPECT_EQ(hb_str(no_paths, "message"), "HOME is not set");
  EXPECT_EQ(hb_str(no_paths, "purpose"), "Runs work orders, orchestrations and agents in the background.");

  EXPECT_EQ(hb_str(hb::vault_row(hb_parse("{}")), "message"), "Ready (the local vault file).");
  EXPECT_EQ(hb_str(hb::vault_row(hb_parse(R"({"backend":"openbao","state":"sealed","error":"unseal it"})")), "message"),
            "The openbao vault is sealed. unseal it");
  EXPECT_EQ(hb_str(hb::account_row({}), "state"), "absent");
  // A 401 paired with 1 leaves the account ok; paired with 3 the row carries the tool for a fresh
  // check. Where between them the change happens is not pinned here.
  EXPECT_EQ(hb_str(hb::account_row({true, std::pair<std::uint16_t, std::uint64_t>{401, 1}}), "state"), "ok");
  EXPECT_EQ(hb_str(hb::account_row({true, std::pair<std::uint16_t, std::uint64_t>{401, 3}}), "tool"),
            "rez_health {fresh:true}");
  // The first argument tells whether the memory service is switched on. When it is on, no reading
  // means not installed, and running without being reachable means starting.
  EXPECT_EQ(hb_str(hb::memory_row(false, std::nullopt), "name"), "Memory");
  EXPECT_EQ(hb_str(hb::memory_row(true, std::nullopt), "message"), "Dodezidov is on but not installed.");
  EXPECT_EQ(hb_str(hb::memory_row(true, hb_parse(R"({"installed":true,"running":true})")), "state"), "starting");
  EXPECT_EQ(hb_str(hb::razud_row(std::nullopt, true), "state"), "absent");
  // An installed version that differs from the one REZ runs is named beside it, so the reader sees
  // both numbers.
  EXPECT_EQ(hb_str(hb::razud_row(std::string("0.15.0"), true), "message"),
            "Version 0.15.0 is installed; REZ runs 0.16.0. Install puts that one in.");
  EXPECT_EQ(hb_str(hb::graphify_row({true, true, "1.0", "1.1"}), "message"),
            "Version 1.0 is installed; REZ runs 1.1. Install it again from Applications \u203a Graphify.");
}

TEST(HealthBoard, TheWholeBoardInItsOrder) {
  rez::testing::TempDir t;
  const fs::path tools = t.path() / "tools";
  // The files need to exist, but what they hold does not matter: the fake node below never reads a
  // script and prints 1.2.3 for anything other than --version. The mcp row shows that line as its
  // version.
  rez::testing::write_file(tools / "mcp" / "server.mjs", "// the server\n");
  rez::testing::write_file(tools / "zuzaro" / "bin" / "rez-zuzaro.mjs", "// launcher\n");
  // A node that answers its version, and for the script its own line.
  hb_fake_node(t.path() / "bin", "if [ \"$1\" = --version ]; then echo v22.19.0; else echo 1.2.3; fi");
  // Drops a node reading an earlier test may have left, which would otherwise answer for a
  // different path.
  hb::forget_caches();
  // The sources stay set for the tests after this one in the same process:
  // they hold copies, never references to this test's locals.
  hb::Sources s;
  s.fresh_path = [bin = (t.path() / "bin").string()] { return bin + ":/usr/bin:/bin"; };
  s.tools_dir = [tools] { return tools; };
  s.zavava_status = [](const fs::path&) { return hb_parse(R"({"answering":true,"port":7481})"); };
  s.zuzaro_status = [](const fs::path&) -> rez::Result<json::Value> { return hb_parse(R"({"next":"starting"})"); };
  s.vault_status = [] { return hb_parse("{}"); };
  s.catalogue = [] {
    return std::vector<json::Value>{hb_parse(R"({"id":"supabase","requiresDocker":true})"), hb_parse(R"({"id":"dodezidov"})")};
  };
  s.services.read = [](std::string_view id) -> std::optional<json::Value> {
    return json::Object{{"id", id}, {"installed", true}, {"running", false}};
  };
  s.docker_available = [] { return false; };
  s.providers_overview = [] {
    return hb_parse(R"({"kinds":[{"kind":"llm","active":"a","implementations":[{"id":"a","health":{"state":"ready"}}]}]})");
  };
  // Shared ownership keeps the list alive for as long as the installed callback exists, which is
  // longer than this test.
  auto reported_at = std::make_shared<std::vector<std::string>>();
  s.supervisor_report = [reported_at](std::string_view id) -> std::optional<hb::SupervisorReport> {
    reported_at->emplace_back(id);
    return std::nullopt;
  };
  const std::vector<std::string>& reported = *reported_at;
  hb::set_sources(std::move(s));
  auto st = rez::state::make(t.path() / "root");
  const json::Value b = hb::build_in_default_format(*st, std::string("p"), false);
  std::vector<std::string> ids;
  for (const auto& r : b.find("items")->as_array()) ids.push_back(hb_str(r, "id"));
  // The indexes used below follow this list: 7 is node, 8 mcp, 9 claude-mod, 10 the launcher and
  // 12 docker. A new row in the middle shifts them. dodezidov is in the catalogue but gets no
  // service row, as the memory row stands for it.
  EXPECT_EQ(ids, (std::vector<std::string>{"kivd", "zavava", "zuzaro", "vault", "account", "embedder", "memory", "node",
                                           "mcp", "claude-mod", "zuzaro-launcher", "service:supabase", "docker",
                                           "graphify", "razud", "provider:llm"}));
  // The supervisor is asked about these three alone and in board order; a query for any other row
  // would show up here.
  EXPECT_EQ(reported, (std::vector<std::string>{"zavava", "zuzaro", "memory"}));
  const auto& items = b.find("items")->as_array();
  EXPECT_EQ(hb_str(items[7], "state"), "ok");
  EXPECT_EQ(hb_str(items[8], "message"), "Installed (version 1.2.3); it starts.");
  EXPECT_EQ(hb_str(items[9], "state"), "problem");
  EXPECT_EQ(hb_str(items[10], "message"), "Installed.");
  EXPECT_EQ(hb_str(items[12], "message"), "Not running; supabase needs it. Start Docker (or Podman), then Retry.");
  EXPECT_EQ(hb_str(b, "light"), "red");
}

// Pins the written form of the records, including key order and what an unset field looks like.
TEST(HealthBoard, Records) {
  hb::AdminHealthItem a{"n8n", "Automations", "Runs automations.", hb::HealthState::Attention, true, "Stopped."};
  EXPECT_EQ(json::write(json::to_value(a)),
            R"({"id":"n8n","name":"Automations","purpose":"Runs automations.","health":"attention","required":true,"detail":"Stopped."})");
  // Unset, these two fields are left out of the text altogether; once set they are added at the
  // end.
  a.fix = "Start it";
  a.runnable = "automation";
  a.health = hb::HealthState::Missing;
  EXPECT_EQ(json::write(json::to_value(a)),
            R"({"id":"n8n","name":"Automations","purpose":"Runs automations.","health":"missing","required":true,"detail":"Stopped.","fix":"Start it","runnable":"automation"})");
  // This record treats unset fields the other way: port and fix are written as null, so a reader
  // finds the keys every time.
  hb::ServiceHealth s{"dodezidov", "Memory", "Remembers.", std::nullopt, "up", "Answers.", nullptr, 2, true};
  EXPECT_EQ(json::write(json::to_value(s)),
            R"({"id":"dodezidov","label":"Memory","purpose":"Remembers.","port":null,"state":"up","detail":"Answers.","fix":null,"restarts":2,"comes_back":true})");
  s.port = 18888;
  EXPECT_NE(json::write(json::to_value(s)).find(R"("port":18888)"), std::string::npos);
}

// Six boards built at the same moment, all asking for fresh readings, must share a single run of
// `node --version`.
TEST(HealthBoard, ReadingsAtOnceShareOneNodeCheck) {
  rez::testing::TempDir t;
  const fs::path log = t.path() / "runs";
  // A line is logged per version run, and the 0.3 s sleep holds that run open long enough for the
  // other readers to arrive while it is under way. Other uses of node are not logged and so do not
  // disturb the count.
  hb_fake_node(t.path() / "bin", "if [ \"$1\" = --version ]; then echo x >> " + log.string() +
                                     "; sleep 0.3; echo v24.0.0; else echo 1.0.0; fi");
  hb::forget_caches();
  hb::Sources s;
  s.fresh_path = [bin = (t.path() / "bin").string()] { return bin + ":/usr/bin:/bin"; };
  s.tools_dir = [tools = t.path() / "tools"] { return tools; };
  s.zavava_status = [](const fs::path&) { return hb_parse("{}"); };
  s.zuzaro_status = [](const fs::path&) -> rez::Result<json::Value> { return hb_parse("{}"); };
  hb::set_sources(std::move(s));
  auto st = rez::state::make(t.path() / "root");
  // Sized before the threads start: every reader writes to a slot of its own, so no lock is needed
  // and the vector never moves.
  std::vector<std::string> messages(6);
  {
    // The threads join when this inner block ends, which is what makes reading the messages and
    // the log after it sound.
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < messages.size(); ++i)
      readers.emplace_back([&, i] {
        const json::Value b = hb::build(*st, std::nullopt, true);
        messages[i] = hb_str(b.find("items")->as_array()[7], "message");
      });
  }
  EXPECT_EQ(rez::testing::read_lines(log).size(), 1u);
  for (const auto& m : messages) EXPECT_EQ(m, "Node.js v24.0.0 (" + (t.path() / "bin" / "node").string() + ").");
}

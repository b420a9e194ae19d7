// The restore on the real program: a journal of a shell and a claude pane
// comes back as a shell in its folder and a held claude that waits for its
// go-ahead, one Inbox question, and the routes that release it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "seats/seats/fake_agent.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One run of the real program. A port of 0 means that it did not come up, and a call without a
// reply gives a default Answer, so a test fails on its status instead of reading an empty result.
struct Running {
  Running() = default;
  Running(Running&&) = default;
  std::unique_ptr<kf::Child> k;
  std::uint16_t port = 0;
  kf::Answer call(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(port, method, target, body, "ui");
    return a ? std::move(*a) : kf::Answer{};
  }
};

Running start(const kf::Home& home, std::map<std::string, std::string> extra) {
  std::error_code ec;
  // Removed before the child is made, so that a file left by an earlier run in the same data
  // folder cannot be taken for that of the new one.
  fs::remove(home.data() / "kivd.json", ec);
  // emplace leaves a MACHINE_TOKEN given by the caller alone. The tests later check that this
  // variable does not reach an agent's environment.
  extra.emplace("MACHINE_TOKEN", kf::kToken);
  Running r;
  // Port 0 asks the system for any free port; the real number is read back from the run's info, so
  // tests do not fight over a fixed one.
  r.k = std::make_unique<kf::Child>(home, std::vector<std::string>{"--data-dir", home.data().string(), "--root",
                                                                  home.root().string(), "--port", "0"},
                                    extra);
  auto info = kf::wait_info(home.data());
  if (info) r.port = kf::port_of(*info);
  if (r.port) kf::wait_healthy(r.port, false);
  return r;
}

// Ends the run with SIGINT and waits up to 20 seconds for it. Tests plant or read journal files
// only after this, and the same home then serves the next start.
void stop(Running& r) {
  r.k->signal(SIGINT);
  r.k->wait(std::chrono::seconds(20));
}

// A home of the tests: its home folder, the sessions journal folder and the
// projects root.
struct RestoreHome {
  // Must stay the first member: the three paths below are initialised from it, and members are
  // initialised in the order of declaration.
  kf::Home home;
  fs::path H = home.env().at("HOME");
  fs::path J = fs::path(home.env().at("XDG_STATE_HOME")) / "rez-platform" / "sessions";
  fs::path R = home.root();
};

// Project p1, made by a run that restores nothing.
void make_p1(const kf::Home& home) {
  // A fatal assertion here leaves only this helper, not the test. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that they stop too.
  Running first = start(home, {{"REZ_RESTORE", "off"}});
  ASSERT_NE(first.port, 0) << first.k->err();
  ASSERT_EQ(first.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  stop(first);
}

// Joins the rows with nothing between them and drops the spaces, so that a message wrapped at the
// pane's width is still found. The text searched for must have its spaces removed as well.
std::string screen_of(const Running& r, const std::string& id) {
  auto v = r.call("GET", "/api/terminals/" + id + "/screen").json();
  std::string all;
  // An answer without lines gives an empty string, which lets the polling loops simply try again.
  if (const auto* lines = v.find("lines"); lines && lines->is_array())
    for (const auto& l : lines->as_array())
      if (l.is_string()) all += l.as_string();
  std::erase(all, ' ');
  return all;
}

std::string stem_of(const std::string& project) {
  // The file stem comes from the rezdev tool, so the tests do not repeat the naming rule of the
  // journal.
  auto ran = rez::testing::rezdev("journal stem " + project);
  auto v = json::parse(ran.out).value_or(json::Value(nullptr));
  return kf::str(v, "stem");
}

}  // namespace

// Two runs share one home: the first makes project p1 with restoring switched off, the second
// finds a planted journal for it.
TEST(RestoreOnKivd, SwitchedOffThenAShellAndAHeldClaudeReleasedByTheRoute) {
  RestoreHome t;
  kf::Home& home = t.home;
  const fs::path &H = t.H, &J = t.J, &R = t.R;

  // 1. Switched off: nothing restored, the gate's five keys.
  Running off = start(home, {{"REZ_RESTORE", " FALSE "}});
  // The value given above has spaces and capitals on purpose: the switch is trimmed and
  // lower-cased before it is compared.
  ASSERT_NE(off.port, 0) << off.k->err();
  auto status = off.call("GET", "/api/restore");
  ASSERT_EQ(status.status, 200u) << status.body;
  auto v = status.json();
  // Null rather than an empty report, because no run has stored one in this process.
  EXPECT_TRUE(kf::member(v, "last").is_null());
  EXPECT_EQ(json::write(kf::member(v, "waiting")), "[]");
  EXPECT_EQ(json::write(kf::member(v, "settings")), R"({"agents":"ask"})");
  const auto& gate = kf::member(v, "gate");
  ASSERT_TRUE(gate.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, _] : gate.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "max", "tokens", "tripped", "reason"}));
  EXPECT_FALSE(gate.find("tripped")->as_bool());
  EXPECT_TRUE(gate.find("reason")->is_null());
  // The project has to exist before the second start, whose journal and question belong to it.
  ASSERT_EQ(off.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  stop(off);

  // 2. A journal of a shell and a claude pane with a known conversation.
  const std::string C = "6f1c2d3e-0000-4000-8000-00000000000c";
  const std::string cwd = (R / "p1").string();
  // The transcript folder is named after the working folder, with each character other than a
  // letter, digit or dash turned into a dash: /tmp/a_b/p1 becomes -tmp-a-b-p1. The transcript
  // written there is what makes the conversation known.
  std::string munged = cwd;
  for (char& c : munged)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  fs::create_directories(H / ".claude" / "projects" / munged);
  rez::testing::write_file(H / ".claude" / "projects" / munged / (C + ".jsonl"), "{}\n");
  // Done once the first run has ended, so that the planted file is the only journal the next start
  // reads.
  fs::remove_all(J);
  fs::create_directories(J);
  const std::string stem = stem_of("p1");
  rez::testing::write_file(
      J / (stem + ".json"),
      R"({"version":1,"bootId":"b0","savedAt":0,"project":"p1","panes":[{"key":"tab-t1","profile":"shell","tabId":"t1","cwd":")" +
          cwd + R"(","cols":80,"rows":24},{"key":"tab-t2","profile":"claude","tabId":"t2","cwd":")" + cwd +
          R"(","cols":80,"rows":24,"agent":{"kind":"claude","conversationId":")" + C + R"("}}]})");
  const fs::path bin = fa::install(home.dir / "fake");
  Running on = start(home, {{"PATH", fa::path_with(bin)}});
  ASSERT_NE(on.port, 0) << on.k->err();
  v = on.call("GET", "/api/restore").json();
  const auto& last = kf::member(v, "last");
  ASSERT_TRUE(last.is_object()) << json::write(v) << on.k->err();
  EXPECT_EQ(kf::num(last, "files"), 1);
  // Both panes count as restored, but only the shell starts at once; the claude pane is the one in
  // held.
  EXPECT_EQ(kf::num(last, "restored"), 2);
  EXPECT_EQ(kf::num(last, "started"), 1);
  const auto& held = kf::member(last, "held");
  ASSERT_TRUE(held.is_array() && held.as_array().size() == 1) << json::write(last);
  const auto& h = held.as_array()[0];
  keys.clear();
  for (const auto& [k, _] : h.as_object()) keys.push_back(k);
  // Compares names and order, so it follows the field order in HeldPane::json_record.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "tabId", "kind", "profile", "conversationId", "cwd", "what"}));
  EXPECT_EQ(kf::str(h, "projectId"), "p1");
  EXPECT_EQ(kf::str(h, "tabId"), "t2");
  EXPECT_EQ(kf::str(h, "kind"), "claude");
  EXPECT_EQ(kf::str(h, "profile"), "claude");
  EXPECT_EQ(kf::str(h, "conversationId"), C);
  EXPECT_EQ(kf::str(h, "cwd"), cwd);
  EXPECT_EQ(kf::str(h, "what"), "claude --resume " + C + " in " + cwd);
  EXPECT_EQ(kf::str(kf::member(last, "inbox"), "projectId"), "p1");
  // Taken from the report because the id of a restored tab carries a generated suffix and cannot
  // be written down beforehand.
  const std::string id = kf::str(h, "id");
  const auto& waiting = kf::member(v, "waiting");
  ASSERT_TRUE(waiting.is_array() && waiting.as_array().size() == 1) << json::write(v);
  // The waiting list calls this "conversation", while the held list of the report calls it
  // "conversationId".
  EXPECT_EQ(kf::str(waiting.as_array()[0], "conversation"), C);

  std::string want = "[Rez] Restored. claude will carry on conversation " + C +
                     " when you start it from the Inbox, or press Enter here.";
  std::erase(want, ' ');
  std::string screen;
  // Polls for at most 100 times 50 ms, about five seconds, and stops as soon as the line is on the
  // screen.
  for (int i = 0; i < 100 && screen.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    screen = screen_of(on, id);
  }
  EXPECT_NE(screen.find(want), std::string::npos) << screen;
  // The fake agent writes this log when it starts, so its absence shows that the pane only
  // displays its line so far.
  EXPECT_FALSE(fs::exists(H / "fake-agent.log"));
  auto list = on.call("GET", "/api/terminals").json();
  bool shell_in_folder = false;
  // Takes either a bare array or an object with a "terminals" member.
  const json::Value* terminals = list.is_array() ? &list : list.find("terminals");
  ASSERT_TRUE(terminals && terminals->is_array()) << json::write(list);
  for (const auto& t : terminals->as_array())
    if (kf::str(t, "tabId") == "t1") shell_in_folder = kf::str(t, "cwd") == cwd;
  EXPECT_TRUE(shell_in_folder) << json::write(list);
  auto questions = on.call("GET", "/api/projects/p1/questions").body;
  EXPECT_NE(questions.find("Bring back the agents and scripts that were running before the restart?"), std::string::npos)
      << questions;
  EXPECT_NE(questions.find("\"resume\""), std::string::npos);
  EXPECT_NE(questions.find("\"later\""), std::string::npos);

  // 3. The go-ahead of the route, once.
  auto resumed = on.call("POST", "/api/restore/resume", R"({"paneId":")" + id + R"("})");
  EXPECT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_EQ(resumed.body, R"({"released":1})");
  std::vector<json::Value> starts;
  // The route answers once the carriage return is typed; the agent starts some time after that,
  // hence the wait.
  for (int i = 0; i < 100 && starts.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    starts = fa::starts(H);
  }
  ASSERT_EQ(starts.size(), 1u) << screen_of(on, id);
  const auto& started = starts[0];
  const std::string argv = json::write(kf::member(started, "argv"));
  // Searching the JSON text of the arguments checks that the conversation id stands directly
  // behind its flag.
  EXPECT_NE(argv.find("\"--resume\",\"" + C + "\""), std::string::npos) << argv;
  const auto& child_env = kf::member(started, "env");
  EXPECT_EQ(child_env.find("MACHINE_TOKEN"), nullptr);
  EXPECT_NE(kf::str(child_env, "REZ_API_TOKEN"), kf::kToken);
  // The pane is no longer held, so a second go-ahead finds nothing to release and types nothing
  // into the running agent.
  auto again = on.call("POST", "/api/restore/resume", R"({"paneId":")" + id + R"("})");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"no pane ')" + id + R"(' is waiting for a go-ahead"})");
  auto bad = on.call("POST", "/api/restore/resume", "x");
  EXPECT_EQ(bad.status, 400u);
  // Only the fixed beginning is compared, since the detail behind it depends on what was wrong
  // with the body.
  EXPECT_TRUE(kf::str(bad.json(), "error").starts_with("the body is {\"paneId\": \"…\"} or nothing: ")) << bad.body;
  auto reset = on.call("POST", "/api/restore/gate/reset").json();
  EXPECT_FALSE(reset.find("tripped")->as_bool());
  EXPECT_TRUE(reset.find("reason")->is_null());
  stop(on);
}

namespace {

// The pieces are pasted in unescaped, so none may contain a quote or backslash. The extra text is
// raw JSON that must begin with its own comma.
std::string pane_json(const std::string& key, const std::string& profile, const std::string& tab, const std::string& cwd,
                      const std::string& extra = "") {
  return R"({"key":")" + key + R"(","profile":")" + profile + R"(","tabId":")" + tab + R"(","cwd":")" + cwd +
         R"(","cols":80,"rows":24)" + extra + "}";
}

json::Value journal_of(const fs::path& file) { return json::parse(rez::testing::read_file(file)).value_or(json::Value(nullptr)); }

// The pointer returned points into the group passed in, so it is good only while that value lives
// unchanged.
const json::Value* pane_by_key(const json::Value& group, const std::string& key) {
  const auto* panes = group.find("panes");
  if (!panes || !panes->is_array()) return nullptr;
  for (const auto& p : panes->as_array())
    if (kf::str(p, "key") == key) return &p;
  return nullptr;
}

}  // namespace

// Agents, a run script, a profile that is gone, a conversation journaled
// twice and a script that is gone: the Inbox answer starts all that wait;
// the gone script is carried to the next restarts; the next run dismisses
// the question of the one before.
TEST(RestoreOnKivd, TheInboxAnswerStartsThemAllAndTheNextRunDismissesTheLastQuestion) {
  RestoreHome t;
  kf::Home& home = t.home;
  const fs::path &H = t.H, &J = t.J, &R = t.R;
  ASSERT_NO_FATAL_FAILURE(make_p1(home));

  const std::string cwd = (R / "p1").string();
  const std::string out = (H / "hello.out").string();
  // The script's one effect is to create the output file, so the existence of that file tells
  // whether it ran.
  rez::testing::write_file(R / "p1" / ".rez" / "run.json",
                           R"({"scripts":[{"id":"hello","argv":["/bin/sh","-c","echo ran > )" + out + R"("]}]})");
  std::string munged = cwd;
  for (char& c : munged)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  const std::string C1 = "c1000000-0000-4000-8000-000000000001", C2 = "c2000000-0000-4000-8000-000000000002";
  // Both conversations get a transcript, so the third agent pane is turned away for repeating C1
  // and not for an unknown conversation.
  for (const auto& c : {C1, C2}) rez::testing::write_file(H / ".claude" / "projects" / munged / (c + ".jsonl"), "{}\n");
  fs::remove_all(J);
  const std::string stem = stem_of("p1");
  const auto agent = [](const std::string& c) { return R"(,"agent":{"kind":"claude","conversationId":")" + c + R"("})"; };
  rez::testing::write_file(
      J / (stem + ".json"),
      R"({"version":1,"bootId":"b0","savedAt":0,"project":"p1","panes":[)" + pane_json("tab-a1", "claude", "a1", cwd, agent(C1)) +
          "," + pane_json("tab-a2", "claude", "a2", cwd, agent(C2)) + "," +
          pane_json("tab-a3", "claude", "a3", cwd, agent(C1)) + "," +
          pane_json("tab-r1-run", "shell", "r1", cwd, R"(,"script":"custom:.:hello")") + "," +
          pane_json("tab-n1", "nope", "n1", cwd) + "," +
          pane_json("tab-s2-run", "shell", "s2", cwd, R"(,"script":"custom:.:gone")") + "]}");
  const fs::path bin = fa::install(home.dir / "fake");
  const std::map<std::string, std::string> with_fake{{"PATH", fa::path_with(bin)}};

  Running second = start(home, with_fake);
  ASSERT_NE(second.port, 0) << second.k->err();
  auto v = second.call("GET", "/api/restore").json();
  const auto& last = kf::member(v, "last");
  ASSERT_TRUE(last.is_object()) << json::write(v);
  // Of the six panes a1, a2 and r1 are held, and n1, whose profile does not exist, falls back to a
  // shell that starts at once: restored 4, started 1, held 3. The other two, a3 and s2, make up
  // the skipped list.
  EXPECT_EQ(kf::num(last, "restored"), 4) << json::write(last);
  EXPECT_EQ(kf::num(last, "started"), 1);
  EXPECT_EQ(kf::member(last, "held").as_array().size(), 3u);
  ASSERT_EQ(kf::member(last, "fellBack").as_array().size(), 1u);
  EXPECT_EQ(kf::str(kf::member(last, "fellBack").as_array()[0], "key"), "tab-n1");
  const auto& skipped = kf::member(last, "skipped").as_array();
  ASSERT_EQ(skipped.size(), 2u) << json::write(last);
  // The list follows the journal's order, so the repeated conversation of a3 comes before the
  // missing script of s2.
  EXPECT_EQ(kf::str(skipped[0], "reason"), "The claude conversation " + C1 +
                                               " is already being restored in another pane; it is not resumed a second time.");
  EXPECT_EQ(kf::str(skipped[1], "key"), "tab-s2-run");
  const std::string q2 = kf::str(kf::member(last, "inbox"), "questionId");
  auto q = second.call("GET", "/api/projects/p1/questions/" + q2).json();
  const std::string body = json::write(q);
  // The wording is pieced together by ask_inbox from the counts of 2 and 1, each with its own
  // singular or plural.
  EXPECT_NE(body.find("2 agents are and 1 run script is waiting in their panes since Rez came back."), std::string::npos)
      << body;
  EXPECT_NE(body.find("Start all 3"), std::string::npos);
  // Nothing may have run before the answer, or the check for this file further down would prove
  // nothing.
  EXPECT_FALSE(fs::exists(out));

  // Answers through the ordinary question route, not the restore route, so that the release has to
  // come from the answer waiter.
  auto answered = second.call("POST", "/api/projects/p1/questions/" + q2 + "/answer", R"({"optionIds":["resume"]})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  std::vector<json::Value> starts;
  // Waits for both effects, two agent starts and the script's file, since they may come in either
  // order.
  for (int i = 0; i < 100 && (starts.size() < 2 || !fs::exists(out)); ++i) {
    std::this_thread::sleep_for(50ms);
    starts = fa::starts(H);
  }
  // A third start would mean that conversation C1 had been resumed twice.
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(json::write(kf::member(second.call("GET", "/api/restore").json(), "waiting")), "[]");
  stop(second);
  // Read after the stop, so that it shows what the ended run left for the next one. The pane whose
  // script is gone is still there, carried once.
  auto kept = journal_of(J / (stem + ".json"));
  const auto* gone = pane_by_key(kept, "tab-s2-run");
  ASSERT_TRUE(gone) << json::write(kept);
  EXPECT_EQ(kf::num(*gone, "carried"), 1);

  Running third = start(home, with_fake);
  ASSERT_NE(third.port, 0) << third.k->err();
  v = third.call("GET", "/api/restore").json();
  const std::string q3 = kf::str(kf::member(kf::member(v, "last"), "inbox"), "questionId");
  // Nothing is planted for this run: its panes come from the journal the second run left, and they
  // wait again behind a new question, which this run leaves unanswered.
  EXPECT_FALSE(q3.empty()) << json::write(v);
  EXPECT_NE(q3, q2);
  stop(third);
  // Cleared first because it points into the old value of kept, which the next line replaces.
  gone = nullptr;
  kept = journal_of(J / (stem + ".json"));
  gone = pane_by_key(kept, "tab-s2-run");
  ASSERT_TRUE(gone) << json::write(kept);
  // The count goes up by one with each restart at which the pane fails again.
  EXPECT_EQ(kf::num(*gone, "carried"), 2);

  Running fourth = start(home, with_fake);
  ASSERT_NE(fourth.port, 0) << fourth.k->err();
  // The third run's question was still open at its stop, so dismiss_stale of this run has closed
  // it.
  auto old = fourth.call("GET", "/api/projects/p1/questions/" + q3).json();
  EXPECT_NE(json::write(old).find("\"status\":\"dismissed\""), std::string::npos) << json::write(old);
  stop(fourth);
}

// A pane of an agent seat comes back as that seat, held behind its line
// until its go-ahead, then carries on its conversation with --resume; a
// plain pane naming the same conversation is not resumed a second time, a
// conversation Claude's hooks reported from its tab is resumed though no
// transcript is here, and a seat that was started for an agent is left to
// that agent.
TEST(RestoreOnKivd, AnAgentSeatComesBackHeldAndResumesOnItsGoAhead) {
  RestoreHome t;
  kf::Home& home = t.home;
  const fs::path &H = t.H, &J = t.J, &R = t.R;
  ASSERT_NO_FATAL_FAILURE(make_p1(home));

  const std::string C = "5ea70000-0000-4000-8000-000000000005";
  // This conversation gets no transcript, only an entry in the hook file, which separates that
  // source from the transcript used for C.
  const std::string CH = "40040000-0000-4000-8000-0000000000a1";
  const std::string cwd = (R / "p1").string();
  std::string munged = cwd;
  for (char& c : munged)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  rez::testing::write_file(H / ".claude" / "projects" / munged / (C + ".jsonl"), "{}\n");
  fs::remove_all(J);
  const std::string stem = stem_of("p1");
  const std::string agent = R"(,"agent":{"kind":"claude","conversationId":")" + C + R"("})";
  // The seat w1 stands before the plain pane c1 with the same conversation. Panes are restored in
  // this order, so the seat claims it and c1 is the one turned away.
  rez::testing::write_file(
      J / (stem + ".json"),
      R"({"version":1,"bootId":"b0","savedAt":0,"project":"p1","panes":[)" +
          pane_json("seat-w1", "claude", "w1tab", cwd, agent + R"(,"seat":{"agent":"w1","coordinator":"lead"})") + "," +
          pane_json("tab-c1", "claude", "c1", cwd, agent) + "," +
          pane_json("seat-g1", "claude", "g1tab", cwd, R"(,"seat":{"agent":"g1","grant":"gr-1","forAgent":"boss"})") +
          "," + pane_json("tab-h1", "claude", "h1", cwd, R"(,"agent":{"kind":"claude","conversationId":")" + CH + R"("})") +
          "]}");
  // The conversation of tab h1 has no transcript here: Claude's hooks
  // reported it from that tab in the last run.
  const fs::path hooks = home.dir / "hooks";
  // The tab id, folder and session id match those of pane tab-h1.
  rez::testing::write_file(hooks / "last-status.json",
                           R"({"version":2,"entries":[],"tab_sessions":[{"tabId":"h1","cwd":")" + cwd +
                               R"(","sessionId":")" + CH + R"(","lastSeen":)" +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count()) +
                               "}]}");
  const fs::path bin = fa::install(home.dir / "fake");
  Running on = start(home, {{"PATH", fa::path_with(bin)}, {"REZ_AGENT_HOOKS_DIR", hooks.string()}});
  ASSERT_NE(on.port, 0) << on.k->err();
  auto v = on.call("GET", "/api/restore").json();
  const auto& last = kf::member(v, "last");
  ASSERT_TRUE(last.is_object()) << json::write(v) << on.k->err();
  // Two of the four panes come back, w1 and h1. The other two are skipped: c1 repeats the seat's
  // conversation and g1 was started for an agent.
  EXPECT_EQ(kf::num(last, "restored"), 2) << json::write(last);
  const auto& held = kf::member(last, "held").as_array();
  ASSERT_EQ(held.size(), 2u) << json::write(last);
  EXPECT_EQ(kf::str(held[1], "what"), "claude --resume " + CH + " in " + cwd);
  EXPECT_EQ(kf::str(held[0], "id"), "seat-w1");
  EXPECT_EQ(kf::str(held[0], "conversationId"), C);
  // A seat's line shortens the session to its first eight characters, here 5ea70000, while a plain
  // pane's line gives the whole id.
  EXPECT_EQ(kf::str(held[0], "what"), "seat w1 (claude --resume " + C.substr(0, 8) + ") in " + cwd);
  const auto& skipped = kf::member(last, "skipped").as_array();
  ASSERT_EQ(skipped.size(), 2u) << json::write(last);
  EXPECT_EQ(kf::str(skipped[0], "reason"),
            "The claude conversation " + C + " is already being restored in another pane; it is not resumed a second time.");
  EXPECT_EQ(kf::str(skipped[1], "reason"), "'g1' was started for an agent; its work order is rez-zuzaro's to resume");

  std::string want = "[Rez] Restored. The seat 'w1' will carry on conversation " + C +
                     " when you start it from the Inbox, or press Enter here.";
  std::erase(want, ' ');
  std::string screen;
  for (int i = 0; i < 100 && screen.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    screen = screen_of(on, "seat-w1");
  }
  EXPECT_NE(screen.find(want), std::string::npos) << screen;
  // The screen text has lost its spaces, so this pattern is written without them too.
  EXPECT_NE(screen.find("--restoredat"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(H / "fake-agent.log"));

  auto resumed = on.call("POST", "/api/restore/resume", R"({"paneId":"seat-w1"})");
  EXPECT_EQ(resumed.body, R"({"released":1})");
  const auto started = fa::wait_start(H, "w1");
  ASSERT_TRUE(started.is_object()) << screen_of(on, "seat-w1");
  // Releasing one pane by its id must leave the other one waiting.
  EXPECT_EQ(fa::starts(H).size(), 1u);
  const std::string argv = json::write(kf::member(started, "argv"));
  EXPECT_NE(argv.find("\"--resume\",\"" + C + "\""), std::string::npos) << argv;
  // Its brief was gone from the project: made again, and named.
  EXPECT_NE(argv.find("\"--append-system-prompt-file\""), std::string::npos) << argv;
  const auto& child_env = kf::member(started, "env");
  EXPECT_EQ(child_env.find("MACHINE_TOKEN"), nullptr);
  EXPECT_NE(kf::str(child_env, "REZ_API_TOKEN"), kf::kToken);
  // Needed beside the inequality above, which an empty or missing token would also pass.
  EXPECT_FALSE(kf::str(child_env, "REZ_API_TOKEN").empty());
  EXPECT_EQ(kf::str(child_env, "REZ_RESTORED"), "1");
  EXPECT_EQ(kf::str(child_env, "REZ_AGENT"), "w1");
  // The go-ahead of all: the hook-reported conversation carries on too.
  EXPECT_EQ(on.call("POST", "/api/restore/resume").status, 200u);
  std::vector<json::Value> starts;
  // Counts the seat's earlier start as well, so the loop waits for one more.
  for (int i = 0; i < 100 && starts.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    starts = fa::starts(H);
  }
  ASSERT_EQ(starts.size(), 2u);
  // The seat was seen to start before the second go-ahead, so the later entry belongs to the pane
  // of tab h1.
  EXPECT_NE(json::write(kf::member(starts[1], "argv")).find("\"--resume\",\"" + CH + "\""), std::string::npos);
  stop(on);
}

// A Claude seat comes back behind its parallel-work fence, composed again:
// an orchestrator's seat starts with the seats-only fence in its one
// --settings; a seat whose fence cannot be composed (its profile names a
// settings file that is not there) is not started without it.
TEST(RestoreOnKivd, ASeatsParallelFenceIsComposedAgainOrTheSeatIsNotStarted) {
  RestoreHome t;
  kf::Home& home = t.home;
  const fs::path &H = t.H, &J = t.J, &R = t.R;
  ASSERT_NO_FATAL_FAILURE(make_p1(home));
  const std::string cwd = (R / "p1").string();
  const fs::path profiles = home.dir / "profiles.json";
  // The profile runs claude with a settings file that the test never creates, so composing the
  // seat's settings from it has to fail.
  rez::testing::write_file(profiles,
                           R"([{"id":"broken","label":"Broken","command":"claude","args":["--settings","gone.json"],)"
                           R"("summary":"x","builtin":false}])");
  fs::remove_all(J);
  const std::string stem = stem_of("p1");
  // Both seats have the same role and no conversation; they differ in the profile, which is what
  // decides their fate.
  rez::testing::write_file(
      J / (stem + ".json"),
      R"({"version":1,"bootId":"b0","savedAt":0,"project":"p1","panes":[)" +
          pane_json("seat-o1", "claude", "o1tab", cwd, R"(,"seat":{"agent":"o1","role":"orchestrator"})") + "," +
          pane_json("seat-o2", "broken", "o2tab", cwd, R"(,"seat":{"agent":"o2","role":"orchestrator"})") + "]}");
  const fs::path bin = fa::install(home.dir / "fake");
  Running on = start(home, {{"PATH", fa::path_with(bin)}, {"REZ_TERMINAL_PROFILES", profiles.string()}});
  ASSERT_NE(on.port, 0) << on.k->err();
  const auto v = on.call("GET", "/api/restore").json();
  const auto& last = kf::member(v, "last");
  ASSERT_TRUE(last.is_object()) << json::write(v) << on.k->err();
  EXPECT_EQ(kf::num(last, "restored"), 1) << json::write(last);
  // The seat that failed is listed here too, since the run notes failed panes among the skipped
  // ones.
  const auto& skipped = kf::member(last, "skipped").as_array();
  ASSERT_EQ(skipped.size(), 1u) << json::write(last);
  EXPECT_EQ(kf::str(skipped[0], "key"), "seat-o2");
  // Calling rfind with position 0 tests for a prefix: it yields 0 only if the reason begins with
  // this text, and what follows the file name is left open.
  EXPECT_EQ(kf::str(skipped[0], "reason")
                .rfind("its parallel settings could not be composed again, so it was not started without them: gone.json", 0),
            0u)
      << json::write(skipped[0]);

  // No conversation to announce: the orchestrator's seat starts at once.
  const auto started = fa::wait_start(H, "o1");
  ASSERT_TRUE(started.is_object()) << screen_of(on, "seat-o1");
  const auto fence = fa::settings_of(started);
  ASSERT_TRUE(fence.is_object()) << json::write(kf::member(started, "argv"));
  // This value is read from the env block inside the settings passed on the command line, the next
  // one from the environment of the process itself. The fence needs both.
  EXPECT_EQ(kf::str(kf::member(fence, "env"), "CLAUDE_CODE_DISABLE_WORKFLOWS"), "1") << json::write(fence);
  EXPECT_EQ(kf::str(kf::member(started, "env"), "CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS"), "0");
  EXPECT_EQ(fa::starts(H).size(), 1u) << "the seat without its fence did not start";
  stop(on);
}

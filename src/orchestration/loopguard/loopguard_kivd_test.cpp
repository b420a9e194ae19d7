// The loop guard on the real program: hook events posted to the hook
// intake, the turns file and the journal on disk, the settings routes with
// real credentials, and the judge through a fake claude on PATH.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "planning/questions/list.hpp"

namespace rez::loopguard {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests compare the agent's context as a whole string, head, suggestion and tail, so a change
// of wording in the program has to be made here too.
const char* const kSuggestionHead =
    "[rez loop guard] A monitor noticed this turn repeating itself without a new result. Suggestion: ";
const char* const kSuggestionTail =
    " This note is from a monitor, not from the user; ignore it if it does not fit. It will not be repeated this "
    "turn.";

// One running program per test, with helpers that speak to it as the agent's hooks do. Members are
// destroyed in reverse order, so the server goes before the folder that holds its fake claude.
struct KivdGuard {
  testing::TempDir bin;
  std::unique_ptr<kf::Served> s;
  std::string hook_token;
  std::string cwd;

  explicit KivdGuard(std::map<std::string, std::string> extra = {}) {
    fs::create_symlink(rez::testing::source_dir() / REZ_SIDECALL_TESTDATA "/fake-claude", bin / "claude");
    // The temporary folder comes first on PATH, so "claude" resolves to the fake. emplace leaves a
    // PATH given by the test as it is.
    extra.emplace("PATH", bin.path().string() + ":/usr/local/bin:/usr/bin:/bin");
    s = std::make_unique<kf::Served>(std::move(extra));
    // The running program writes this file, so it can be read only after Served is built. If it
    // doesn't parse, the token stays empty.
    auto ep = json::parse(testing::read_file(s->home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
    if (ep) hook_token = kf::str(*ep, "token");
    // The folder that belongs to project p1 once a test creates that project; until then no
    // project owns it.
    cwd = (s->home.root() / "p1").string();
  }
  fs::path config(std::string_view name) const { return s->home.config() / "rez-zevireru" / name; }
  // Posts one hook event and returns the answer. The extra text is raw JSON members without
  // braces, such as "tool_name":"Read". Session and name are pasted in unescaped, so they must be
  // plain; only the folder is escaped.
  json::Value hook(const std::string& session, const std::string& name, const std::string& extra = "") const {
    const std::string body = R"({"hook_event_name":")" + name + R"(","session_id":")" + session + R"(","cwd":)" +
                             json::write(json::Value(cwd)) + (extra.empty() ? "" : "," + extra) + "}";
    // The check doesn't stop the test, as the helper has to return a value; without an answer that
    // value is null.
    auto a = kf::request(s->port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", hook_token}}, body);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a ? a->json() : json::Value();
  }
  // The input must already be JSON, while the error is plain text and is escaped here. A failed
  // call differs in its event name.
  json::Value tool(const std::string& session, const std::string& tool, const std::string& input,
                   bool failed = false, const std::string& error = "") const {
    std::string extra = R"("tool_name":")" + tool + R"(","tool_input":)" + input;
    if (!error.empty()) extra += R"(,"error":)" + json::write(json::Value(error));
    return hook(session, failed ? "PostToolUseFailure" : "PostToolUse", extra);
  }
  // Empty when the answer carries no text for the agent, so EXPECT_FALSE on the result reads as
  // "nothing was said".
  static std::optional<std::string> context_of(const json::Value& answer) {
    const json::Value* h = answer.find("hookSpecificOutput");
    const json::Value* c = h ? h->find("additionalContext") : nullptr;
    if (!c || !c->is_string()) return std::nullopt;
    return c->as_string();
  }
  // Reads the file afresh at each call, which lets the tests poll it. No file yet means no lines
  // yet.
  std::vector<json::Value> journal() const {
    std::vector<json::Value> out;
    if (!fs::exists(config("loopguard-journal.jsonl"))) return out;
    const std::string text = testing::read_file(config("loopguard-journal.jsonl"));
    std::size_t at = 0;
    while (at < text.size()) {
      // Without a final newline the length is huge and substr stops at the end of the text.
      const auto nl = text.find('\n', at);
      auto v = json::parse(std::string_view(text).substr(at, nl - at));
      EXPECT_TRUE(v) << text.substr(at, nl - at);
      if (v) out.push_back(*v);
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  // Each round is a complete turn, prompt to Stop, and so adds one sample of the given call count
  // to the folder's envelope. These samples set the "usual" number the backstop multiplies.
  void good_turns(const std::string& session, int turns, int calls) const {
    for (int i = 0; i < turns; ++i) {
      hook(session, "UserPromptSubmit");
      for (int k = 0; k < calls; ++k) tool(session, "Read", R"({"file_path":"src/a.rs"})");
      hook(session, "Stop");
    }
  }
};

TEST(LoopGuardOnKivd, StateAndSettingsAreThePersons) {
  KivdGuard g;
  ASSERT_TRUE(g.s->healthy);
  // An unrelated setting is put in first, to see that the later change leaves it in the file.
  testing::write_file(g.config("economy.json"), R"({"spend":{"dailyCapUsd":5}})");
  auto state = g.s->call("GET", "/api/economy/loopguard");
  ASSERT_EQ(state.status, 200u) << state.body;
  const json::Value st = state.json();
  // No loopGuard member was written, so these are the defaults. The other tests count on them:
  // five finished turns before the envelope applies, and a backstop at 2.5 times the usual.
  EXPECT_EQ(json::write(kf::member(st, "settings")),
            R"({"mode":"propose","confidence":0.7,"envelopePercentile":90,"minTurns":5,"backstopFactor":2.5,"judgeEveryCalls":6,"maxJudgesPerTurn":3})");
  EXPECT_EQ(kf::str(st, "modeFrom"), "settings");
  EXPECT_EQ(json::write(kf::member(st, "turns")), "[]");
  EXPECT_EQ(json::write(kf::member(st, "judgeSpendUsd")), "0.0");

  // The final argument names the client. Here the machine token comes with the window's client
  // name, the pairing that may change settings.
  auto put = kf::call(g.s->port, "PUT", "/api/economy/loopguard", R"({"confidence":0.8})", "ui");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200u) << put->body;
  EXPECT_EQ(kf::member(kf::member(put->json(), "settings"), "confidence").as_float(), 0.8);
  auto economy = json::parse(testing::read_file(g.config("economy.json")));
  ASSERT_TRUE(economy);
  // The rest of economy.json must survive the write.
  EXPECT_TRUE(economy->find("spend"));
  EXPECT_EQ(kf::member(*economy->find("loopGuard"), "confidence").as_float(), 0.8);

  const std::string persons =
      "changing the loop guard is the person's, in the window (Settings > Economy); an agent cannot";
  // The terminal credential calling itself the window, and the machine
  // token without the window's client, are refused alike.
  const std::string terminal = g.s->terminal_credential();
  // With an empty credential the refusals below would prove nothing about the terminal's.
  ASSERT_FALSE(terminal.empty());
  for (auto a : {kf::call_as(g.s->port, terminal, "PUT", "/api/economy/loopguard", R"({"confidence":0.6})", "ui"),
                 *kf::call(g.s->port, "PUT", "/api/economy/loopguard", R"({"confidence":0.6})", "cli")}) {
    EXPECT_EQ(a.status, 403u) << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), persons) << a.body;
  }
  // An agent grant calling itself the window is refused too, and nothing changes.
  auto minted = g.s->call("POST", "/api/agent-grants",
                          R"({"agent":"lead1","toolsets":["agents","knowledge","planning"],"ttlSecs":3600,)"
                          R"("standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string grant = kf::str(minted.json(), "token");
  // As with the terminal credential, a missing token would be refused for the wrong reason.
  ASSERT_FALSE(grant.empty());
  for (auto a : {kf::call_as(g.s->port, grant, "PUT", "/api/economy/loopguard", R"({"confidence":0.6})", "ui"),
                 kf::call_as(g.s->port, grant, "POST", "/api/economy/sidecall/resume", "{}", "ui")})
    EXPECT_EQ(a.status, 403u) << a.body;
  for (auto a : {kf::call_as(g.s->port, terminal, "POST", "/api/economy/sidecall/resume", "{}", "ui"),
                 kf::call_as(g.s->port, terminal, "POST", "/api/economy/sidecall/test", "{}", "ui")})
    EXPECT_EQ(a.status, 403u) << a.body;

  // A sentence marked as prefix is compared only at its start, because what follows it is not
  // fixed here.
  struct Bad {
    const char* body;
    const char* sentence;
    bool prefix;
  } bad[] = {
      {R"({"limit":1})",
       "'limit' is not a loop guard setting (mode, confidence, envelopePercentile, minTurns, backstopFactor, "
       "judgeEveryCalls, maxJudgesPerTurn)",
       false},
      {R"({"confidence":0.99})", "confidence is 0.5 to 0.95", false},
      {R"({"mode":"on"})", "the loop guard cannot take that: ", true},
      {R"([1])", "the loop guard's settings are a JSON object", false},
  };
  // Each body must be refused with 400 and its own sentence, from an unknown name to a value out
  // of range: 0.99 lies above 0.95.
  for (const auto& b : bad) {
    auto a = kf::call(g.s->port, "PUT", "/api/economy/loopguard", b.body, "ui");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400u) << b.body;
    const std::string error = kf::str(a->json(), "error");
    if (b.prefix)
      EXPECT_TRUE(error.starts_with(b.sentence)) << error;
    else
      EXPECT_EQ(error, b.sentence) << a->body;
  }
  // Still the 0.8 set above: neither the refused callers, who sent 0.6, nor the bad bodies changed
  // it.
  EXPECT_EQ(kf::member(kf::member(g.s->call("GET", "/api/economy/loopguard").json(), "settings"), "confidence")
                .as_float(),
            0.8);
  // The journal's limit is brought into 1 to 300; a word is refused.
  EXPECT_EQ(g.s->call("GET", "/api/economy/loopguard/journal?limit=0").status, 200u);
  EXPECT_EQ(g.s->call("GET", "/api/economy/loopguard/journal?limit=x").status, 400u);
  // Resuming from the window.
  auto resumed = kf::call(g.s->port, "POST", "/api/economy/sidecall/resume", "{}", "ui");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->body, R"({"ok":true})");
  EXPECT_EQ(kf::str(g.s->call("GET", "/api/economy/sidecall").json(), "tier"), "light");
}

// One turn with a check, a file edit and a shell write, followed from the hooks to the file on
// disk and to the state route.
TEST(LoopGuardOnKivd, ATurnsCountersReachTheTurnsFile) {
  KivdGuard g;
  ASSERT_TRUE(g.s->healthy);
  const std::string s1 = "aaaaaaaa-1111-2222-3333-444444444444";
  g.hook(s1, "UserPromptSubmit");
  // A test run counts as a check, not as an edit.
  g.tool(s1, "Bash", R"({"command":"cargo test -p x"})");
  g.tool(s1, "Edit", R"({"file_path":"src/a.rs"})");
  // The redirection makes this a shell edit, and its target is counted among the edited files
  // beside the one from the Edit tool.
  g.tool(s1, "Bash", R"({"command":"echo hi > notes.txt"})");
  g.hook(s1, "Stop");
  // Read without waiting, so the test needs the turn to be on disk by the time the Stop is
  // answered.
  auto file = json::parse(testing::read_file(g.config("loopguard-turns.json")));
  ASSERT_TRUE(file);
  const json::Value& t = kf::member(kf::member(*file, "turns"), s1);
  EXPECT_EQ(kf::num(t, "verify_runs"), 1);
  EXPECT_EQ(kf::num(t, "shell_edits"), 1);
  EXPECT_EQ(json::write(kf::member(t, "edits")), R"({"notes.txt":1,"src/a.rs":1})");
  // The envelope's key is the folder and the agent's name. The ended turn left one sample, its
  // three calls.
  EXPECT_EQ(json::write(kf::member(kf::member(kf::member(*file, "envelopes"), g.cwd + "|claude"), "samples")), "[3]");
  const json::Value st = g.s->call("GET", "/api/economy/loopguard").json();
  // A turn stays listed after its Stop.
  ASSERT_EQ(kf::member(st, "turns").as_array().size(), 1u);
  EXPECT_EQ(kf::num(kf::member(st, "turns").as_array()[0], "calls"), 3);
}

TEST(LoopGuardOnKivd, AutoHandsTheAgentOneSuggestion) {
  // Padding and capitals in the variable must still be read as the auto mode.
  KivdGuard g(std::map<std::string, std::string>{{"REZ_ECONOMY_LOOPGUARD", " AUTO "}});
  ASSERT_TRUE(g.s->healthy);
  const std::string s = "bbbbbbbb-1111-2222-3333-444444444444";
  // Five turns of ten calls fill the envelope to its minimum and make 10 the usual count.
  g.good_turns(s, 5, 10);
  g.hook(s, "UserPromptSubmit");
  // The backstop stands at 2.5 times 10, so calls 1 to 24 get no suggestion.
  for (int i = 1; i <= 24; ++i) EXPECT_FALSE(KivdGuard::context_of(g.tool(s, "Read", R"({"file_path":"a"})"))) << i;
  // The 25th call reaches the limit, and its own answer carries the suggestion.
  EXPECT_EQ(KivdGuard::context_of(g.tool(s, "Read", R"({"file_path":"a"})")),
            std::string(kSuggestionHead) +
                "Step back: re-read the last error, check the assumption behind the repeated action, and try a "
                "different approach before repeating it." +
                kSuggestionTail);
  // Call 26 is past the limit too, but a turn gets one suggestion at most.
  EXPECT_FALSE(KivdGuard::context_of(g.tool(s, "Read", R"({"file_path":"a"})")));
  bool found = false;
  for (const auto& line : g.journal())
    if (kf::str(line, "action") == "backstop") {
      found = true;
      EXPECT_EQ(kf::str(line, "reason"), "25 tool calls, 2.5 times this repository's usual 10 for a turn that ends well");
    }
  EXPECT_TRUE(found);
}

TEST(LoopGuardOnKivd, ProposeNotifiesThePersonAndNeverTheAgent) {
  KivdGuard g;
  ASSERT_TRUE(g.s->healthy);
  const std::string s = "eeeeeeee-1111-2222-3333-444444444444";
  // The usual count is 2, so the backstop comes at 5 calls and the fifth of the eight below
  // reaches it.
  g.good_turns(s, 5, 2);
  g.hook(s, "UserPromptSubmit");
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(KivdGuard::context_of(g.tool(s, "Read", R"({"file_path":"a"})"))) << i;
  // The folder belongs to no project: the notice has no Inbox to go to.
  json::Value failed;
  // The outcome of a notice can reach the journal after the hook has been answered, so it is
  // polled for. The time scale stretches the deadline for slow builds.
  const auto until = std::chrono::steady_clock::now() + 10s * testing::kTimeScale;
  while (failed.is_null() && std::chrono::steady_clock::now() < until) {
    for (const auto& line : g.journal())
      if (kf::str(line, "action") == "notice-failed") failed = line;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(kf::str(failed, "text"), "no REZ project owns this folder, so there is no Inbox to post to");
  std::vector<std::string> actions;
  for (const auto& line : g.journal()) actions.push_back(kf::str(line, "action"));
  // The whole list is compared: calls six to eight are over the limit as well and must add no
  // second backstop or notice.
  EXPECT_EQ(actions, (std::vector<std::string>{"backstop", "noticed", "notice-failed"}));
  // Entry 1 is the "noticed" line. It names 5 calls because the limit was met exactly at 2.5 times
  // 2.
  EXPECT_EQ(kf::str(g.journal()[1], "text"),
            "Loop guard (propose mode): 5 tool calls, 2.5 times this repository's usual 2 for a turn that ends well. "
            "In auto mode it would hand the agent one suggestion to change approach; nothing was sent.");

  // In the folder of project p1 the notice becomes one question of its Inbox.
  ASSERT_EQ(g.s->call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string s2 = "ffffffff-1111-2222-3333-444444444444";
  g.good_turns(s2, 1, 2);  // the envelope of the same folder holds six samples now
  // The second turn of this session, after the one good turn, which is why the title below says
  // turn 2.
  g.hook(s2, "UserPromptSubmit");
  for (int i = 0; i < 8; ++i) g.tool(s2, "Read", R"({"file_path":"a"})");
  json::Value posted;
  const auto later = std::chrono::steady_clock::now() + 10s * testing::kTimeScale;
  // The first session's failure is still in the journal, so a failed notice ends the wait only if
  // it is this session's. A posted one needs no such test, as the first session had none.
  while (posted.is_null() && std::chrono::steady_clock::now() < later) {
    for (const auto& line : g.journal())
      if (kf::str(line, "action") == "notice-posted" || (kf::str(line, "action") == "notice-failed" &&
                                                         kf::str(line, "session") == s2))
        posted = line;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(posted.is_null());
  ASSERT_EQ(kf::str(posted, "action"), "notice-posted") << json::write(posted);
  // The text is the project and the question's id joined by a slash; the id is compared once the
  // list is read.
  EXPECT_TRUE(kf::str(posted, "text").starts_with("p1/")) << json::write(posted);
  // The Inbox's own list reads it: one question, titled by session and turn.
  auto listed = questions::list_raw(g.s->home.root(), "p1");
  ASSERT_TRUE(listed) << listed.error();
  // One question for the whole turn, although three calls followed the one that raised it.
  ASSERT_EQ(listed->size(), 1u);
  const auto& q = listed->front();
  EXPECT_EQ(kf::str(posted, "text"), "p1/" + q.id);
  // The title carries only the first eight characters of the session id.
  EXPECT_EQ(q.title, "A turn looks stuck in a loop (session ffffffff, turn 2)");
  EXPECT_EQ(q.type, "info");
  // The single option only acknowledges the notice; the question offers no way to act on the
  // agent.
  ASSERT_EQ(q.options.size(), 1u);
  EXPECT_EQ(q.options[0].id, "seen");
  EXPECT_EQ(q.options[0].label, "Seen");
  ASSERT_TRUE(q.body);
  EXPECT_TRUE(q.body->starts_with("Loop guard (propose mode): 5 tool calls")) << *q.body;
  // Below the notice and a blank line the body gives the turn's counts, taken at the fifth call
  // and not at the eighth.
  EXPECT_NE(q.body->find("\n\nWhat it saw: 5 tool calls and 0 errors in this turn; 5 tool calls, 2.5 times"),
            std::string::npos)
      << *q.body;
}

TEST(LoopGuardOnKivd, AStuckTurnOfAProjectIsOneInboxQuestion) {
  KivdGuard g;
  ASSERT_TRUE(g.s->healthy);
  ASSERT_EQ(g.s->call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string s = "dddddddd-1111-2222-3333-444444444444";
  // Five good turns of ten calls, then a sixth that runs on: propose mode
  // never speaks to the agent, before the backstop or after it.
  g.good_turns(s, 5, 10);
  g.hook(s, "UserPromptSubmit");
  // The limit is 25 here, so the loop covers calls on both sides of it.
  for (int i = 1; i <= 30; ++i) EXPECT_FALSE(KivdGuard::context_of(g.tool(s, "Read", R"({"file_path":"a"})"))) << i;
  json::Value posted;
  const auto until = std::chrono::steady_clock::now() + 10s * testing::kTimeScale;
  while (posted.is_null() && std::chrono::steady_clock::now() < until) {
    // A failed notice ends the wait too, so the check below prints its line at once instead of
    // running into the deadline.
    for (const auto& line : g.journal())
      if (kf::str(line, "action") == "notice-posted" || kf::str(line, "action") == "notice-failed") posted = line;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(posted.is_null());
  ASSERT_EQ(kf::str(posted, "action"), "notice-posted") << json::write(posted);
  // Five good turns came before this one in the same session.
  EXPECT_EQ(kf::num(posted, "turn"), 6);
  auto listed = questions::list_raw(g.s->home.root(), "p1");
  ASSERT_TRUE(listed) << listed.error();
  // Calls 26 to 30 must not add another question.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().title, "A turn looks stuck in a loop (session dddddddd, turn 6)");
  ASSERT_EQ(listed->front().options.size(), 1u);
  EXPECT_EQ(listed->front().options[0].id, "seen");
  std::vector<std::string> actions;
  for (const auto& line : g.journal()) actions.push_back(kf::str(line, "action"));
  EXPECT_EQ(actions, (std::vector<std::string>{"backstop", "noticed", "notice-posted"}));
}

// Follows one verdict from the judge's process through the text checks to the journal, the agent
// and the cost figures.
TEST(LoopGuardOnKivd, TheJudgesVerdictGoesThroughItsGuards) {
  KivdGuard g(std::map<std::string, std::string>{{"REZ_ECONOMY_LOOPGUARD", "auto"}});
  ASSERT_TRUE(g.s->healthy);
  // Three layers of JSON: the verdict is a string inside the result, and json::write turns that
  // whole answer into a string once more, since the fake is given its output as text.
  const std::string envelope =
      json::write(json::Value(R"({"is_error":false,"result":"{\"stuck\":true,\"confidence\":0.9,\"reason\":\"loops on /tmp\",\"redirect\":\"try x\"}","total_cost_usd":0.002,"usage":{"input_tokens":50,"output_tokens":20}})"));
  // Written before the first hook, so the judge's first run already finds its answer.
  testing::write_file(g.s->home.dir / "home/fake-claude.json", R"({"stdout":)" + envelope + "}");
  const std::string s = "cccccccc-1111-2222-3333-444444444444";
  g.hook(s, "UserPromptSubmit");
  // No finished turn comes first, so there is no usual call count to measure against; the turn
  // holds nothing but one command failing six times the same way.
  for (int i = 0; i < 6; ++i) g.tool(s, "Bash", R"({"command":"make build"})", true, "make: *** [all] Error 2");
  json::Value judged;
  // Longer than in the other tests, because a separate process has to start and answer.
  const auto until = std::chrono::steady_clock::now() + 20s * testing::kTimeScale;
  while (judged.is_null() && std::chrono::steady_clock::now() < until) {
    for (const auto& line : g.journal())
      if (kf::str(line, "action") == "judged-stuck") judged = line;
    std::this_thread::sleep_for(100ms);
  }
  // On failure the whole journal is printed, which shows whether the judge was skipped, failed or
  // was not convinced.
  ASSERT_FALSE(judged.is_null()) << testing::read_file(g.config("loopguard-journal.jsonl"));
  // The slash in "loops on /tmp" fails the plain-text check. Only the reason is replaced: the
  // verdict stands, with 0.9 above the default threshold of 0.7.
  EXPECT_EQ(kf::str(judged, "reason"),
            "the judge's reason was withheld because it carried an address, a command or an instruction");
  // The cost comes from total_cost_usd in the fake's answer.
  EXPECT_EQ(kf::member(judged, "costUsd").as_float(), 0.002);
  // judge_job stores the verdict before it writes the journal line waited for above, so the next
  // hook can count on it. "try x" passes the text check and takes the place of the general advice.
  EXPECT_EQ(KivdGuard::context_of(g.tool(s, "Read", R"({"file_path":"a"})")),
            std::string(kSuggestionHead) + "try x" + kSuggestionTail);
  // The judge's cost is booked under its purpose.
  EXPECT_EQ(kf::member(g.s->call("GET", "/api/economy/loopguard").json(), "judgeSpendUsd").as_float(), 0.002);
  // The judge was started as a side call: print mode, no tools.
  const std::string log = testing::read_file(g.s->home.dir / "home/fake-claude.log");
  EXPECT_NE(log.find(R"("--strict-mcp-config")"), std::string::npos);
  // The repeated command in the fake's log shows that the turn's calls were handed to the judge.
  EXPECT_NE(log.find("make build"), std::string::npos);
  // The window's test call goes the same way.
  testing::write_file(g.s->home.dir / "home/fake-claude.json", "{}");
  // The fake's settings are emptied first, so the judge's verdict is not served again and the
  // answer is the plain "OK" checked below.
  auto test = kf::call(g.s->port, "POST", "/api/economy/sidecall/test", "{}", "ui");
  ASSERT_TRUE(test);
  ASSERT_EQ(test->status, 200u) << test->body;
  const json::Value t = test->json();
  EXPECT_TRUE(kf::member(t, "ok").as_bool()) << test->body;
  EXPECT_EQ(kf::str(t, "text"), "OK");
  EXPECT_EQ(kf::str(t, "route"), "cli");
  const json::Value status = g.s->call("GET", "/api/economy/sidecall").json();
  // The judge's call and the test call, both counted by the same side call status.
  EXPECT_EQ(kf::num(status, "calls"), 2);
  // The newest entry stands last, and the test call is booked as "summary", apart from the judge's
  // purpose.
  EXPECT_EQ(kf::str(kf::member(status, "recent").as_array().back(), "purpose"), "summary");
}

}  // namespace
}  // namespace rez::loopguard

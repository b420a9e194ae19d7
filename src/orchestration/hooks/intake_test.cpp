/*
 * Feeds hand-written JSON hook events to ingest_event and checks what they leave behind: status
 * entries, tab bindings, transition events, bus announcements and the saved file. The fixture's
 * post builds one event, ingests it and then moves a manual clock on; the tests read the outcome
 * back through the store's queries. Entries, bindings and events live in tables shared by the
 * whole process, so the fixture clears them around a test. The last test skips the intake and
 * hands saved text straight to read_saved_tables.
 */
#include "terminals/hook_channel/intake.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service/bus/events.hpp"
#include "terminals/hook_channel/store.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::hooks {
namespace {

constexpr const char* kS_intake = "11111111-2222-3333-4444-555555555555";
constexpr std::int64_t kStart = 1'700'000'000'000;

// A leftover event would shift the sequence numbers, which the tests expect to start at 1, so the
// tables are cleared first as well as last. The clock is a member, so it stands at kStart before
// SetUp runs.
class Intake : public ::testing::Test {
 protected:
  void SetUp() override { clear_tables(); }
  void TearDown() override { clear_tables(); }

  // One event of session S in /tmp/x/ with further members.
  void post(std::string_view name, std::string_view extra = "", std::optional<std::string> tab = std::nullopt,
            std::string_view session = kS_intake) {
    // The members are pasted in as raw JSON: extra must be well-formed members without a leading
    // comma, and name and session must need no escaping. An extra of "is_interrupt":true ends the
    // text with ,"is_interrupt":true} after the session id.
    std::string text = R"({"hook_event_name":")" + std::string(name) + R"(","cwd":"/tmp/x/","session_id":")" +
                       std::string(session) + "\"";
    if (!extra.empty()) text += "," + std::string(extra);
    text += "}";
    auto v = json::parse(text);
    // A fatal assertion inside a helper returns from the helper alone: a malformed extra fails the
    // test, but the test body runs on without that event.
    ASSERT_TRUE(v) << text;
    ingest_event(*v, tab);
    // Moves after the event is taken, so the first post of a test is stamped kStart, the second
    // kStart + 10 and the third kStart + 20.
    clk.advance(10);
  }
  std::optional<StatusEntry> entry(std::string_view session = kS_intake) { return latest_for_session(session); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    // The kind is compared as written JSON, quotes included, hence "\"done\"" in the expected
    // lists. find points into a temporary value, which lives until the whole push_back expression
    // is finished.
    for (const auto& e : events_since(0).second) out.push_back(json::write(*json::to_value(e).find("kind")));
    return out;
  }

  clock::ManualClock clk{kStart};
};

TEST_F(Intake, TransitionsOfEventSequences) {
  struct Step {
    const char* name;
    const char* extra;
  };
  // kinds lists the transitions a sequence should record, oldest first. An event that leaves the
  // status where it was records none: the second Stop finds the session done already, so two stops
  // give one "done". Both is_interrupt and isInterrupt are understood, and the error text "
  // model\noverloaded " is trimmed and its line break turned into one space.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> kinds;
    std::optional<std::string> last_detail;
  } cases[] = {
      {"two stops give one done", {{"Stop", ""}, {"Stop", ""}}, {"\"done\""}, std::nullopt},
      {"an interrupt after a done stop changes nothing",
       {{"UserPromptSubmit", ""}, {"Stop", ""}, {"Stop", R"("is_interrupt":true)"}},
       {"\"done\""},
       std::nullopt},
      {"an interrupt after work", {{"UserPromptSubmit", ""}, {"Stop", R"("isInterrupt":true)"}}, {"\"interrupted\""},
       std::nullopt},
      {"a failed stop", {{"StopFailure", R"("error":"  model\noverloaded ")"}}, {"\"error\""}, "model overloaded"},
      {"a permission without a tool", {{"PermissionRequest", ""}}, {"\"waiting\""}, "Permission: "},
      {"a question", {{"PreToolUse", R"("tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which?"}]})"}},
       {"\"waiting\""}, "Which?"},
      {"notifications of other kinds and automatic compaction",
       {{"Notification", R"("notification_type":"auth_success")"}, {"PostCompact", R"("trigger":"auto")"}},
       {},
       std::nullopt},
      {"an idle prompt, then a manual compaction",
       {{"Notification", R"("notification_type":"idle_prompt","message":"waiting for you")"},
        {"PostCompact", R"("trigger":"manual")"}},
       {"\"waiting\"", "\"done\""},
       std::nullopt},
      {"a sub-agent's events make none", {{"SubagentStart", R"("agent_id":"a1")"}, {"Stop", R"("agent_id":"a1")"}}, {},
       std::nullopt},
      {"unknown events and missing fields", {{"Bogus", ""}, {"", ""}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this a case would start from the previous one's status, and a first Stop might then
    // be no transition at all.
    clear_tables();
    for (const auto& s : c.steps) post(s.name, s.extra);
    EXPECT_EQ(kinds(), c.kinds) << c.what;
    auto evs = events_since(0).second;
    // The detail is compared for the last event alone. A case that expects no events never gets
    // here, so its last_detail has no effect.
    if (!evs.empty()) EXPECT_EQ(evs.back().detail, c.last_detail) << c.what;
  }
}

TEST_F(Intake, EventAndEntryCarryTheSessionsFacts) {
  // The "\\t" reaches the JSON parser as an escape and becomes a real tab, so the prompt holds
  // leading, repeated and trailing blanks as well as a tab. The title squeezes them to "fix the
  // build".
  post("UserPromptSubmit", R"("prompt":"  fix   the)" "\\t" R"(build ")", "t1");
  post("UserPromptSubmit", R"("prompt":"a later prompt")", "t1");
  post("Stop", "", "t1");
  auto [seq, evs] = events_since(0);
  // Three posts, one event: the two prompts start work without recording a transition, and the
  // stop takes sequence number 1.
  ASSERT_EQ(seq, 1u);
  ASSERT_EQ(evs.size(), 1u);
  // The stop is the third post, hence kStart + 20. The event repeats the cwd as it was sent, with
  // its trailing slash, while the entry below holds the folder without it.
  EXPECT_EQ(json::write(json::to_value(evs[0])),
            R"({"seq":1,"at":)" + std::to_string(kStart + 20) +
                R"(,"kind":"done","cwd":"/tmp/x/","sessionId":")" + kS_intake + R"(","tabId":"t1","title":"fix the build"})");
  // The argument is the last number already seen, and that event is left out: asking from 1 gives
  // nothing new.
  EXPECT_EQ(events_since(1).second.size(), 0u);
  auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cwd, "/tmp/x");
  EXPECT_EQ(e->title, "fix the build");  // set once
  EXPECT_EQ(e->tab_id, "t1");
  EXPECT_EQ(e->status, AgentStatus::Done);

  // An event nobody takes leaves even the time alone.
  const auto before = e->updated_at;
  // The clock has moved on since the stop, so stamping the entry for either of these two events
  // would show as a changed updated_at.
  post("Notification", R"("notification_type":"auth_success")");
  post("PostCompact", R"("trigger":"auto")");
  EXPECT_EQ(entry()->updated_at, before);
}

TEST_F(Intake, ToolsErrorsAndPrompts) {
  post("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"npm run build"})");
  EXPECT_EQ(entry()->tool, "Bash");
  // The target of a Bash call is cut short: "npm run build" leaves "npm run".
  EXPECT_EQ(entry()->tool_target, "npm run");
  post("PostToolUseFailure", R"("tool_name":"Bash","tool_response":"exit 1")");
  auto e = entry();
  // A failed tool is no longer the running one, so tool is emptied while its name moves into
  // last_error together with the response text.
  EXPECT_EQ(e->tool, std::nullopt);
  ASSERT_TRUE(e->last_error);
  EXPECT_EQ(e->last_error->tool, "Bash");
  EXPECT_EQ(e->last_error->message, "exit 1");
  post("PermissionRequest", R"("tool_name":"Write")");
  EXPECT_EQ(entry()->prompt, "Permission: Write");
  EXPECT_EQ(entry()->waiting_on, "permission_request");
  // The finished tool lifts the wait but not the prompt text, so a reader must look at waiting_on,
  // not at prompt, to know whether the session still waits.
  post("PostToolUse", R"("tool_name":"Write")");
  EXPECT_EQ(entry()->waiting_on, std::nullopt);
  EXPECT_EQ(entry()->prompt, "Permission: Write");  // prompts are only ever set
  // A new user prompt starts a fresh turn and drops the error left by the failed Bash call.
  post("UserPromptSubmit", "");
  EXPECT_EQ(entry()->last_error, std::nullopt);
  // The reason decides: "other" leaves the session open, "clear" ends it, and further down a
  // missing reason ends it too.
  post("SessionEnd", R"("reason":"other")");
  EXPECT_FALSE(entry()->ended);
  post("SessionEnd", R"("reason":"clear")");
  EXPECT_TRUE(entry()->ended);
  // A second session is needed here because the first is ended already and could not show that an
  // end without a reason counts.
  post("SessionStart", "", std::nullopt, "22222222-2222-3333-4444-555555555555");
  post("SessionEnd", "", std::nullopt, "22222222-2222-3333-4444-555555555555");
  EXPECT_TRUE(entry("22222222-2222-3333-4444-555555555555")->ended);
}

TEST_F(Intake, SubagentRoster) {
  // The Task call comes before the sub-agent has an id, so its description and type wait in the
  // entry. The first SubagentStart, a1, takes them; a2 finds nothing waiting and stays without
  // either.
  post("PreToolUse", R"("tool_name":"Task","tool_input":{"description":"scan repo","subagent_type":"Explore"})");
  post("SubagentStart", R"("agent_id":"a1")");
  post("SubagentStart", R"("agent_id":"a2")");
  auto e = entry();
  ASSERT_EQ(e->subagents.size(), 2u);
  EXPECT_EQ(e->subagents[0].description, "scan repo");
  EXPECT_EQ(e->subagents[0].agent_type, "Explore");
  EXPECT_EQ(e->subagents[1].description, std::nullopt);
  EXPECT_EQ(e->subagents[1].agent_type, std::nullopt);
  EXPECT_EQ(e->status, AgentStatus::Working);  // the main agent's status is its own

  post("PreToolUse", R"("agent_id":"a1","tool_name":"AskUserQuestion")");
  EXPECT_EQ(entry()->subagents[0].state, SubagentState::Waiting);
  // Finishing the question tool itself does not lift the sub-agent's wait; the next other tool,
  // Read, does.
  post("PostToolUse", R"("agent_id":"a1","tool_name":"AskUserQuestion")");
  EXPECT_EQ(entry()->subagents[0].state, SubagentState::Waiting);
  post("PostToolUse", R"("agent_id":"a1","tool_name":"Read")");
  EXPECT_EQ(entry()->subagents[0].state, SubagentState::Working);
  post("Notification", R"("agent_id":"a1","notification_type":"idle_prompt")");  // not a sub-agent event
  EXPECT_EQ(entry()->subagents.size(), 2u);

  // A full roster drops its first done sub-agent, else its first.
  clear_tables();
  // Fills the roster to its limit with s1 to s32, so that the next start has to push one out.
  for (int i = 1; i <= 32; ++i) post("SubagentStart", R"("agent_id":"s)" + std::to_string(i) + "\"");
  post("SubagentStop", R"("agent_id":"s5")");
  // s5 is done by now and goes, although s1 to s4 stand before it. With no done sub-agent left,
  // s34 then pushes out s1, which leaves s2 in front.
  post("SubagentStart", R"("agent_id":"s33")");
  e = entry();
  ASSERT_EQ(e->subagents.size(), 32u);
  for (const auto& s : e->subagents) EXPECT_NE(s.id, "s5");
  post("SubagentStart", R"("agent_id":"s34")");
  e = entry();
  ASSERT_EQ(e->subagents.size(), 32u);
  EXPECT_EQ(e->subagents.front().id, "s2");
  EXPECT_EQ(e->subagents.back().id, "s34");
  EXPECT_EQ(e->status, AgentStatus::Unknown);  // only sub-agents reported

  // A stop ends every working sub-agent; a prompt empties the roster.
  post("Stop", "");
  const auto stopped = entry();  // held: the loop must not run over a temporary
  ASSERT_TRUE(stopped);
  for (const auto& s : stopped->subagents) EXPECT_EQ(s.state, SubagentState::Done);
  post("UserPromptSubmit", "");
  EXPECT_TRUE(entry()->subagents.empty());
}

TEST_F(Intake, TabBindings) {
  // A tab name of nothing but blanks counts as no tab, so the session gets neither a tab id nor a
  // binding. The " t1 " below is trimmed to "t1".
  post("SessionStart", "", "   ");
  EXPECT_EQ(entry()->tab_id, std::nullopt);
  EXPECT_TRUE(bindings_in_folders({"/tmp/x"}).empty());

  post("UserPromptSubmit", R"("prompt":"first")", " t1 ");
  post("PreToolUse", R"("tool_name":"Read")", "t2");
  EXPECT_EQ(entry()->tab_id, "t1");  // a session keeps its first tab
  // One session can hold several tabs: both t1 and t2 are bound to it, although the entry names t1
  // alone. The folder matches with or without its trailing slash.
  auto b = bindings_in_folders({"/tmp/x/"});
  ASSERT_EQ(b.size(), 2u);
  for (const auto& x : b) {
    EXPECT_EQ(x.session_id, kS_intake);
    EXPECT_EQ(x.title, "first");
  }

  // Another session takes tab t2 over; S's end there leaves it alone.
  const std::string other = "33333333-2222-3333-4444-555555555555";
  post("SessionStart", "", "t2", other);
  // A binding is removed when the session that holds it ends in that tab. t2 belongs to the other
  // session by now, so both bindings stay: t1 to S and t2 to the other.
  post("SessionEnd", "", "t2");
  b = bindings_in_folders({"/tmp/x"});
  ASSERT_EQ(b.size(), 2u);
  // This time S does hold the tab, so t1 goes and the other session's t2 is what remains.
  post("SessionEnd", "", "t1");
  b = bindings_in_folders({"/tmp/x"});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].session_id, other);
}

// Every accepted event announces the changed statuses on the application
// event channel, with no data; an event it cannot use announces nothing.
TEST_F(Intake, AcceptedEventsAnnounceChangedStatuses) {
  std::vector<bus::Event> heard;
  const auto id = bus::listen_events([&](const bus::Event& e) {
    // Other parts may announce on the same channel, so events of other names are left out of the
    // count.
    if (e.name == kStatusesEntity) heard.push_back(e);
  });
  post("SessionStart");
  post("UserPromptSubmit", R"("prompt":"go")");
  post("NoSuchHookEvent");
  // Built by hand because post puts a session id into the events it makes.
  auto bare = json::parse(R"({"hook_event_name":"Stop","cwd":"/tmp/x/"})");  // no session id
  ASSERT_TRUE(bare);
  ingest_event(*bare, std::nullopt);
  // The listener refers to heard on this stack frame, so it must be gone before the test returns.
  bus::unlisten_events(id);
  // Four events went in; the unknown name and the one without a session id announced nothing,
  // which leaves two.
  ASSERT_EQ(heard.size(), 2u);
  for (const auto& e : heard) EXPECT_TRUE(e.payload.is_null()) << json::write(e.payload);
  EXPECT_LT(heard[0].seq, heard[1].seq);
}

TEST_F(Intake, SavedTablesComeBack) {
  post("UserPromptSubmit", R"("prompt":"fix","transcript_path":"/nowhere/t.jsonl")", "t1");
  post("PreToolUse", R"("tool_name":"Task","tool_input":{"description":"d"})", "t1");
  post("Stop", "", "t1");
  const auto path = last_status_path();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must be readable and writable by its owner alone, and its folder closed to others as
  // well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = json::parse(rez::testing::read_file(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("version")->as_uint(), 2u);
  EXPECT_EQ(saved->find("entries")->as_array().size(), 1u);
  EXPECT_EQ(json::write(*saved->find("tab_sessions")->as_array()[0].find("tabId")), "\"t1\"");

  const auto before = *entry();
  // Clearing empties the memory and leaves the file alone, so what load_status brings back can
  // only come from the disk.
  clear_tables();
  load_status();
  auto after = entry();
  ASSERT_TRUE(after);
  auto expected = before;
  expected.pending.clear();  // never saved
  EXPECT_EQ(*after, expected);
  // The event list is not saved: after a reload the numbering starts from 0 again.
  EXPECT_EQ(events_since(0).first, 0u);
  // The reloaded entry was done: another stop is no transition.
  post("Stop", "", "t1");
  EXPECT_EQ(events_since(0).first, 0u);

  // The earlier form, a bare list of entries; then a file that does not parse.
  rez::testing::write_file(path, "[" + json::write(json::to_value(before)) + "]");
  load_status();
  EXPECT_TRUE(entry());
  // Cut off in the middle of the list. The entry loaded just before is gone afterwards, so a
  // failed load leaves empty tables, not the earlier ones.
  rez::testing::write_file(path, "{\"entries\": [");
  load_status();
  EXPECT_FALSE(entry());
}

// The file's forms, case by case: the object, its array form, the earlier
// bare list; state words or their positions; a record short of a required
// field fails the whole file.
TEST(HookSavedFile, FormsThatReadAndFormsThatDoNot) {
  // The status is given by position here; 3 is expected to read as Waiting further down.
  const std::string entry = R"({"status":3,"updated_at":1,"session_id":"s","cwd":"/w"})";
  const std::string tab = R"({"tabId":"t","cwd":"/w","sessionId":"s","lastSeen":2})";
  // The counts default to 0, so a refused text needs no more than its false. The array form lists
  // version, entries and tab sessions in that order; the object form may leave out tab_sessions
  // but neither version nor entries.
  struct Case {
    std::string text;
    bool reads;
    std::size_t entries = 0, tabs = 0;
  } cases[] = {
      {"[]", true},
      {"[" + entry + "]", true, 1},
      {R"({"version":2,"entries":[)" + entry + R"(],"tab_sessions":[)" + tab + "]}", true, 1, 1},
      {R"({"version":2,"entries":[)" + entry + "]}", true, 1},
      {"[2, [" + entry + "], [" + tab + "]]", true, 1, 1},
      {R"({"version":2})", false},
      {R"({"entries":[]})", false},
      {R"({"version":2,"entries":[{"status":7,"updated_at":1,"session_id":"s","cwd":"/w"}]})", false},
      {R"({"version":2,"entries":[{"status":"busy","updated_at":1,"session_id":"s","cwd":"/w"}]})", false},
      {R"({"version":2,"entries":[],"tab_sessions":[{"tabId":"t","cwd":"/w","sessionId":"s"}]})", false},
      {R"({"version":2,"entries":[],"tab_sessions":[["t","/w","s"]]})", false},
      {R"({"version":2,"entries":[{"status":"idle","updated_at":1,"session_id":"s","cwd":"/w","subagents":[)"
       R"({"id":"a","state":2,"startedAt":1,"updatedAt":1}]}]})",
       true, 1},
  };
  for (const auto& c : cases) {
    // Makes sure the text is valid JSON, so that a refusal below is due to the form and not to a
    // typing slip.
    ASSERT_TRUE(json::parse(c.text)) << c.text;
    auto t = read_saved_tables(c.text);
    ASSERT_EQ(bool(t), c.reads) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->entries.size(), c.entries) << c.text;
    EXPECT_EQ(t->tab_sessions.size(), c.tabs) << c.text;
  }
  // A number reads as the word at its place and is written as the word; an
  // entry without subagents is written with an empty list.
  auto t = read_saved_tables("[" + entry + "]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entries[0].status, AgentStatus::Waiting);
  const std::string written = json::write(json::to_value(t->entries[0]));
  EXPECT_NE(written.find(R"("status":"waiting")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("subagents":[])"), std::string::npos) << written;
  // Members without a value are left out, not written as null. None of the entry's own strings
  // contains that word, so a plain search is enough.
  EXPECT_EQ(written.find("null"), std::string::npos) << written;
}

}  // namespace
}  // namespace rez::hooks

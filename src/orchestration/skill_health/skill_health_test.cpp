// Turns followed from hook events, the uses file read back from its end
// across its rotation, and the report's rows.
#include "orchestration/skill_health/skill_health.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::skill_health {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so the arguments must splice into valid JSON.
json::Value hook_skill_health(const std::string& session, const std::string& event, const std::string& tool = "",
                 const std::string& input = "{}") {
  std::string text = R"({"session_id":")" + session + R"(","hook_event_name":")" + event + "\"";
  if (!tool.empty()) text += R"(,"tool_name":")" + tool + R"(","tool_input":)" + input;
  return *json::parse(text + "}");
}

// Returns what the last event gave, so a list meant to yield uses has to end in a Stop. Times run
// 1000, 1001 and so on, which lets a use's `at` tell which event began it.
std::vector<SkillUse> feed(const std::string& session, const std::vector<json::Value>& events,
                           const SeatContext& who = {}) {
  std::vector<SkillUse> last;
  std::int64_t t = 1000;
  for (const auto& e : events) last = record_hook_event(e, who, [] { return std::optional<std::string>("p1"); }, t++);
  return last;
}

TEST(SkillHealthTurns, UsesBegunToolsAndFailuresUntilStop) {
  const SeatContext who{"w1", "orc_1", "n1"};
  // The Skill call comes first and so gets time 1000. Bash is called twice, once failing, and must
  // be listed once with one failure.
  auto done = feed("s-a", {hook_skill_health("s-a", "PostToolUse", "Skill", R"({"skill":" /deploy "})"),
                           hook_skill_health("s-a", "PostToolUse", "mcp__rez__rez_git_commit"),
                           hook_skill_health("s-a", "PostToolUseFailure", "Bash"), hook_skill_health("s-a", "PostToolUse", "Bash"),
                           hook_skill_health("s-a", "Stop")},
                   who);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json::write(json::to_value(done[0])),
            R"({"at":1000,"project":"p1","seat":"w1","orch":"orc_1","node":"n1","kind":"skill","name":"deploy",)"
            R"("tools":["rez_git_commit","Bash"],"failures":1})");
  // The turn is gone once it stopped.
  EXPECT_TRUE(feed("s-a", {hook_skill_health("s-a", "Stop")}).empty());

  // A failing call begins its use with one failure; Task and Agent begin
  // sub-agent uses; names that are not text or are empty begin nothing.
  done = feed("s-b", {hook_skill_health("s-b", "PostToolUseFailure", "Skill", R"({"name":"plugin:review"})"),
                      hook_skill_health("s-b", "PostToolUse", "Task", R"({"subagent_type":"explorer"})"),
                      hook_skill_health("s-b", "PostToolUse", "Agent", R"({"subagent_type":7})"),
                      hook_skill_health("s-b", "PostToolUse", "Skill", R"({"skill":" // "})"),
                      hook_skill_health("s-b", "SessionStart"), hook_skill_health("s-b", "Stop")});
  // Two of the four calls begin a use: the number 7 is not text, and " // " is empty once blanks
  // and slashes are gone. SessionStart changes nothing.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].name, "plugin:review");
  EXPECT_EQ(done[0].failures, 1u);
  // The first use lists the later calls, including those that began another use or none, but not
  // its own Skill call.
  EXPECT_EQ(done[0].tools, (std::vector<std::string>{"Task", "Agent", "Skill"}));
  EXPECT_EQ(done[1].kind, "agent");
  EXPECT_EQ(done[1].name, "explorer");
  EXPECT_EQ(done[1].project, "p1");
  // No seat context was given to this feed, so the use names no seat.
  EXPECT_FALSE(done[1].seat);

  // No text session: nothing.
  EXPECT_TRUE(record_hook_event(*json::parse(R"({"hook_event_name":"Stop","session_id":5})"), {}, {}, 0).empty());
}

TEST(SkillHealthTurns, BoundsOnToolsAndSessions) {
  // Of the 70 distinct tools T0 to T69, the first 64 are kept, so T63 is the last and T64 onward
  // are dropped.
  std::vector<json::Value> events{hook_skill_health("s-t", "PostToolUse", "Skill", R"({"skill":"x"})")};
  for (int i = 0; i < 70; ++i) events.push_back(hook_skill_health("s-t", "PostToolUse", "T" + std::to_string(i)));
  events.push_back(hook_skill_health("s-t", "Stop"));
  auto done = feed("s-t", events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tools.size(), 64u);
  EXPECT_EQ(done[0].tools.back(), "T63");

  // The 257th session in progress empties the table first.
  for (int i = 0; i < 256; ++i) feed("t" + std::to_string(i), {hook_skill_health("t" + std::to_string(i), "PostToolUse", "Skill", R"({"skill":"x"})")});
  // Turns in the earlier cases all ended in a Stop, so 256 sessions fill the table exactly and t5
  // is still there. Its Stop leaves 255.
  EXPECT_EQ(feed("t5", {hook_skill_health("t5", "Stop")}).size(), 1u);  // still held: 255 others
  // Brings the table back to 256, so that "new" is the one too many.
  feed("t5", {hook_skill_health("t5", "PostToolUse", "Skill", R"({"skill":"x"})")});
  feed("new", {hook_skill_health("new", "PostToolUse", "Skill", R"({"skill":"x"})")});
  // t0 went when the table was emptied for "new", whose own use was added afterwards and survives.
  EXPECT_TRUE(feed("t0", {hook_skill_health("t0", "Stop")}).empty());
  EXPECT_EQ(feed("new", {hook_skill_health("new", "Stop")}).size(), 1u);
}

TEST(SkillHealthFile, TailAcrossRotationAndBadLines) {
  rez::testing::TempDir dir;
  // The cfg folder does not exist yet; append_uses has to create it.
  const fs::path f = dir / "cfg" / "skill-uses.jsonl";
  SkillUse u;
  u.kind = "skill";
  u.name = "a";
  std::vector<SkillUse> many;
  // One use more than the default read returns: times 0 to 20000 are written, and the read drops
  // the oldest, leaving 1 to 20000.
  for (int i = 0; i < 20'001; ++i) {
    u.at = i;
    many.push_back(u);
  }
  append_uses(f, many);
  auto back = read_uses(f);
  ASSERT_EQ(back.size(), 20'000u);
  EXPECT_EQ(back.front().at, 1);
  EXPECT_EQ(back.back().at, 20'000);

  // Lines that are not uses are skipped and still count; a CR and blanks
  // after the object read.
  {
    std::ofstream out(f, std::ios::app);
    out << "\n{\"at\":1.5}\n{\"at\":7,\"at\":8}\n{} {}\n[5,\"px\"]\n{\"at\":9,\"name\":null}\n{\"at\":10}  \r\n";
  }
  // The last four lines are two objects on one line, the array, the null name and the padded
  // object. The first and third are refused, leaving times 5 and 10. The array is read by
  // position: 5 is `at`, "px" is `project`, and the rest take their defaults.
  back = read_uses(f, 4);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].at, 5);
  EXPECT_EQ(back[0].project, "px");
  EXPECT_EQ(back[1].at, 10);

  // Past its size the file moves to .1; the tail reads on into it.
  std::ofstream(f, std::ios::app) << std::string(kRotateBytes, 'x') << "\n";
  u.at = 99;
  // The size is checked before writing, so the full file is moved away first and the new one holds
  // this use alone.
  append_uses(f, {u});
  fs::path older = f;
  older += ".1";
  EXPECT_TRUE(fs::exists(older));
  EXPECT_EQ(rez::testing::read_file(f), json::write(json::to_value(u)) + "\n");
  // The new file gives one of the three lines and .1 gives its last two: the object with time 10
  // and the line of x's. The latter uses up a place without yielding a use.
  back = read_uses(f, 3);
  ASSERT_EQ(back.size(), 2u);  // the long line is not a use
  EXPECT_EQ(back[0].at, 10);
  EXPECT_EQ(back[1].at, 99);
  // Neither this file nor its .1 exists, which reads as no uses rather than an error.
  EXPECT_TRUE(read_uses(dir / "missing.jsonl").empty());
}

// Every use made here belongs to p1; a case that needs another project sets it afterwards.
SkillUse use_skill_health(std::string kind, std::string name, std::int64_t at, std::uint32_t failures = 0,
             std::optional<std::string> orch = std::nullopt, std::optional<std::string> node = std::nullopt,
             std::vector<std::string> tools = {}, std::optional<std::string> seat = std::nullopt) {
  SkillUse u;
  u.kind = std::move(kind);
  u.name = std::move(name);
  u.at = at;
  u.failures = failures;
  u.orch = std::move(orch);
  u.node = std::move(node);
  u.tools = std::move(tools);
  u.seat = std::move(seat);
  u.project = "p1";
  return u;
}

TEST(SkillHealthReport, RowsComplianceNodesAndOrder) {
  // The result is sorted and has no duplicates. A name must not follow a letter, needs a
  // lower-case character after "rez_", and ends at the hyphen, so "rez_a-b" gives "rez_a".
  EXPECT_EQ(named_tools("use rez_git_commit, rez_git_commit and `rez_tasks_list`; not xrez_a, rez_B, rez_ or "
                        "rez_a-b"),
            (std::vector<std::string>{"rez_a", "rez_git_commit", "rez_tasks_list"}));
  const std::vector<SkillUse> uses{
      use_skill_health("skill", "deploy", 10, 0, "o1", "n1", {"rez_git_commit"}, "w1"),
      use_skill_health("skill", "plugin:deploy", 20, 2, "o1", "n2", {"Bash"}, "w1"),
      use_skill_health("skill", "deploy", 30, 1, "o2", "n1", {"Read"}, "w2"),
      use_skill_health("agent", "explorer", 5, 0, "o1", "n1"),
      use_skill_health("skill", "plain", 7),
      use_skill_health("skill", "alpha", 8),
  };
  // o2 is left out on purpose: a use on an orchestration that was not fetched must count as open,
  // neither done nor failed.
  const std::map<std::string, json::Value> fetched{
      {"o1", *json::parse(R"({"workflow":{"nodes":[{"id":"n1","status":"done"},{"id":"n2","status":"failed"}]}})")}};
  const auto rows = build_rows(
      uses, [&](const std::string& o, const std::string& n) { return node_status(fetched, o, n); },
      [](const std::string& name) -> std::optional<std::string> {
        if (name == "deploy") return "Commit with rez_git_commit.";
        if (name == "plain") return "No tools here.";
        return std::nullopt;
      });
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.name);
  // Most uses come first, so deploy with two leads; the rows with one use each follow by name,
  // whatever their kind.
  EXPECT_EQ(order, (std::vector<std::string>{"deploy", "alpha", "explorer", "plain", "plugin:deploy"}));
  const json::Value deploy = json::to_value(rows[0]);
  // The uses at 10 and 30 make this row. One had no failure and one had a failure, giving one turn
  // of each sort. Node o1/n1 is done and o2/n1 is open; success is done over finished, 1 / 1, with
  // open nodes left out. One of the two uses called the named tool: 0.5.
  EXPECT_EQ(json::write(deploy),
            R"({"kind":"skill","name":"deploy","uses":2,"seats":2,"lastAt":30,"cleanTurns":1,"turnsWithFailures":1,)"
            R"("nodesDone":1,"nodesFailed":0,"nodesOpen":1,"nodeSuccess":1.0,)"
            R"("compliance":{"named":["rez_git_commit"],"usesThatCalledOne":1,"rate":0.5}})");
  // The qualified name looks its skill up by the part after the colon.
  EXPECT_EQ(json::write(*json::to_value(rows[4]).find("compliance")),
            R"({"named":["rez_git_commit"],"usesThatCalledOne":0,"rate":0.0})");
  // Its only node, n2, failed: 0 of 1 finished. A row with no finished node gives null instead, as
  // alpha does next.
  EXPECT_EQ(json::write(*json::to_value(rows[4]).find("nodeSuccess")), "0.0");
  EXPECT_TRUE(json::to_value(rows[1]).find("nodeSuccess")->is_null());
  // This skill's text is found but names no rez_ tool, so there is no rate to give.
  EXPECT_EQ(json::write(*json::to_value(rows[3]).find("compliance")),
            R"({"notMeasurable":true,"why":"the skill names no rez_ tool (or is not in REZ's bank), so a tool trace says nothing about it"})");
  EXPECT_EQ(json::write(*json::to_value(rows[2]).find("compliance")),
            R"({"notMeasurable":true,"why":"a sub-agent's own tool calls are not in its parent's trace"})");
}

TEST(SkillHealthReport, WindowFiltersLookupsAndNeverLoaded) {
  std::vector<SkillUse> uses;
  // 120 uses, each on its own orchestration, o1000 to o1119, to go past the limit on lookups.
  for (int i = 0; i < 120; ++i) uses.push_back(use_skill_health("skill", "review", 100, 0, "o" + std::to_string(1000 + i), "n"));
  uses.push_back(use_skill_health("skill", "team:review", 100));
  // Time 1 lies before the window that starts at 50, so this use must drop out of the counts.
  uses.push_back(use_skill_health("skill", "old", 1));
  SkillUse other = use_skill_health("skill", "review", 100);
  other.project = "p2";
  uses.push_back(other);
  std::vector<std::string> asked;
  Sources s;
  s.uses = [&] { return uses; };
  // Records the order of the lookups and answers none of them, so no node has a known status.
  s.orchestration = [&](const std::string& id) -> std::optional<json::Value> {
    asked.push_back(id);
    return std::nullopt;
  };
  s.bank = [] { return std::vector<std::pair<std::string, std::string>>{{"review", ""}, {"zeta", ""}, {"beta", ""}}; };
  ReportQuery q;
  q.since = 50;
  q.project_id = "p1";
  q.days = 7;
  json::Value r = build_report(s, q);
  // 120 plus team:review; "old" is outside the window and the p2 use is outside the project.
  EXPECT_EQ(json::write(*r.find("uses")), "121");
  EXPECT_EQ(json::write(*r.find("days")), "7");
  // Names keep the order of the bank; they are not sorted.
  EXPECT_EQ(json::write(*r.find("neverLoaded")), R"(["zeta","beta"])");
  // Lookups stop at 100 and follow the order of the uses. The other 20 orchestrations are never
  // asked about, yet their nodes still count as open below.
  ASSERT_EQ(asked.size(), 100u);
  EXPECT_EQ(asked.front(), "o1000");
  EXPECT_EQ(asked.back(), "o1099");
  EXPECT_EQ(json::write(*r.find("rows")->as_array()[0].find("nodesOpen")), "120");

  q.name = "review";
  q.project_id.reset();
  r = build_report(s, q);
  // The name also matches team:review, and without the project filter the p2 use counts too: 120 +
  // 1 + 1.
  EXPECT_EQ(json::write(*r.find("uses")), "122");
  EXPECT_EQ(json::write(*r.find("neverLoaded")), "[]");
  // Both names pass the filter but keep separate rows.
  EXPECT_EQ(r.find("rows")->as_array().size(), 2u);
}

}  // namespace
}  // namespace rez::skill_health

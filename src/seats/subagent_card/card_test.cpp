/*
 * Checks the card functions against fixed inputs. The first test takes the small naming and
 * clipping helpers, the second feeds scan_transcript a list of strings through a callback in place
 * of a file, and the third writes a parent transcript, a sub-agent transcript and a sidecar into a
 * temporary folder and looks at the cards build_card makes of them. Two helpers turn a card into
 * text, so that both key order and exact values can be compared.
 */
#include "seats/subagent_card/card.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace sc = rez::subagent_card;
namespace json = rez::json;
namespace fs = std::filesystem;

// Joins the keys with commas in the object's own order, so a changed order of the card's fields
// fails the test too.
std::string keys_card(const json::Value& v) {
  std::string out;
  for (const auto& [k, x] : v.as_object()) out += (out.empty() ? "" : ",") + k;
  return out;
}
// A missing key gives "(none)", which is not JSON and so cannot be mistaken for a written value.
std::string at_card(const json::Value& v, std::string_view k) {
  const json::Value* x = v.find(k);
  return x ? json::write(*x) : "(none)";
}

TEST(SubagentCard, NamesFoldersAndClipping) {
  EXPECT_EQ(sc::agent_file_stem("abc"), "agent-abc");
  EXPECT_EQ(sc::agent_file_stem("agent-abc"), "agent-abc");
  EXPECT_EQ(sc::agent_file_stem("agent-"), "agent-");
  EXPECT_EQ(sc::agent_file_stem("agent"), "agent-agent");
  EXPECT_TRUE(sc::is_safe_id(std::string(100, 'a')));
  // 100 is the last length allowed, so this and the line before hold both sides of the limit.
  EXPECT_FALSE(sc::is_safe_id(std::string(101, 'a')));
  EXPECT_FALSE(sc::is_safe_id("a.b"));
  EXPECT_EQ(sc::subagents_dir("/x/S.jsonl"), fs::path("/x/S/subagents"));
  EXPECT_FALSE(sc::subagents_dir("x/S.jsonl"));
  EXPECT_FALSE(sc::subagents_dir("/x/../S.jsonl"));
  EXPECT_FALSE(sc::subagents_dir("/x/S.json"));
  // The stem here is "S.1", and the dot makes it an unsafe id.
  EXPECT_FALSE(sc::subagents_dir("/x/S.1.jsonl"));
  EXPECT_EQ(sc::clip_text("  scan \t\n  repo ", 120), "scan repo");
  // The limit counts characters, not bytes: each é takes two bytes, so a byte limit of 2 would
  // leave only one.
  EXPECT_EQ(sc::clip_text("ééé", 2), "éé");
  EXPECT_FALSE(sc::clip_text(" \n ", 5));
  struct Case {
    std::optional<std::string> description, type;
    const char* name;
  } cases[] = {
      {"fix it", "Explore", "fix it"},        {std::nullopt, "Explore", "Explore agent"},
      {std::nullopt, "general-purpose", "General-purpose agent"},
      {std::nullopt, "code-Agent", "Code-Agent"}, {std::nullopt, "éclair", "Éclair agent"},
      {"   ", std::nullopt, "Agent 3"},
  };
  // A description wins over the type. Otherwise the type gets a capital, also beyond ASCII, and "
  // agent" unless it already ends so in whatever case: "code-Agent" gives just "Code-Agent". A
  // blank description counts as none, which leaves the position, 3.
  for (const auto& c : cases) EXPECT_EQ(sc::display_name(c.description, std::nullopt, c.type, 3), c.name);
}

TEST(SubagentCard, ScanCountsToolsUsageAndTimes) {
  const std::vector<std::string> lines{
      R"({"type":"user","timestamp":"2026-01-05T10:00:00Z","message":{"role":"user","content":"look\n\n at it"}})",
      R"({"type":"assistant","timestamp":"2026-01-05T10:00:01.500Z","message":{"id":"m1","model":"<synthetic>",)"
      R"("usage":{"input_tokens":1,"output_tokens":1},"content":[{"type":"tool_use","id":"t1","name":"Grep",)"
      R"("input":{"pattern":"  parse  it "}}]}})",
      R"({"type":"assistant","timestamp":"2026-01-05T10:00:02.123456Z","message":{"id":"m1","model":"m9",)"
      R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3},)"
      R"("content":[{"type":"tool_use","id":"t1","name":"Grep"},{"type":"tool_use","name":"Bash"},{"type":"tool_use"}]}})",
      R"({"type":"assistant","message":{"usage":{"input_tokens":2,"output_tokens":2},"content":[{"type":"tool_use"}]}})",
      "not json", "",
      R"({"type":"assistant","timestamp":"2026-01-05T10:00:03.000Z","message":{"content":[{"type":"text","text":"done  now"}]}})",
  };
  std::size_t i = 0;
  sc::TranscriptDigest d;
  // The callback advances i by reference and ends the scan with nullopt after the last string.
  sc::scan_transcript(d, [&]() -> std::optional<std::string> {
    if (i == lines.size()) return std::nullopt;
    return lines[i++];
  });
  // Seven strings go in and six are counted; the one that is not JSON does not stop the scan,
  // since the text event after it is still found.
  EXPECT_EQ(d.lines, 6u);
  EXPECT_EQ(d.model, "m9");
  // The id t1 stands on two lines but counts once, so ids are remembered across lines. A call
  // without an id always counts, and one without a name goes under "tool": once on the third line,
  // once on the fourth.
  EXPECT_EQ(d.tools, (std::map<std::string, std::uint32_t>{{"Bash", 1}, {"Grep", 1}, {"tool", 2}}));
  ASSERT_EQ(d.usage.size(), 2u);  // m1 once, with its last usage; one line without an id
  // The later usage of m1 replaces the earlier one: 10, not 1 + 10 = 11.
  EXPECT_EQ(d.usage["m1"].input, 10u);
  // A message without an id is keyed by its line number, counted from 1.
  EXPECT_EQ(d.usage["line-4"].output, 2u);
  EXPECT_EQ(d.first_time, 1767607200000);
  // The last timestamp is three seconds after the first, hence 3000 ms more.
  EXPECT_EQ(d.last_time, 1767607203000);
  EXPECT_EQ(json::write(*d.last_event), R"({"kind":"text","text":"done now","at":1767607203000})");
}

TEST(SubagentCard, CardFromTheTranscriptAndTheSidecar) {
  rez::testing::TempDir d;
  const fs::path parent = d / "x/S.jsonl";
  rez::testing::write_file(parent, "{}\n");
  fs::create_directories(d / "x/S/subagents");
  rez::testing::write_file(
      d / "x/S/subagents/agent-a1.jsonl",
      R"({"type":"user","message":{"role":"user","content":"scan the repo"}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u1","name":"Read"},{"type":"tool_use","id":"u1","name":"Read"},{"type":"tool_use","name":"Glob"}]}})"
      "\n");
  rez::testing::write_file(d / "x/S/subagents/agent-a1.meta.json",
                           R"({"agentType":"Explore","model":"m1","description":"scan   repo"})");
  // Taken after the files are written, so their last write is recent by this clock and the card
  // without an entry is "running".
  const std::int64_t now = rez::clock::now_unix_ms();
  auto card = sc::build_card(parent, "S", "a1", std::nullopt, now);
  ASSERT_TRUE(card);
  // Only the leading keys are fixed here; optional ones may follow them.
  EXPECT_TRUE(keys_card(*card).starts_with("agentId,sessionId,name,status,toolCount,tools,capped,fileFound")) << keys_card(*card);
  EXPECT_EQ(at_card(*card, "name"), R"("scan repo")");
  EXPECT_EQ(at_card(*card, "status"), R"("running")");
  // The two Read calls share the id u1 and count once; Glob makes it 2.
  EXPECT_EQ(at_card(*card, "toolCount"), "2");
  EXPECT_EQ(at_card(*card, "tools"), R"({"Glob":1,"Read":1})");
  EXPECT_EQ(at_card(*card, "agentType"), R"("Explore")");
  EXPECT_EQ(at_card(*card, "model"), R"("m1")");
  EXPECT_EQ(at_card(*card, "prompt"), R"({"lines":["scan the repo"],"truncated":false})");
  // Long after the last write, without an entry: unknown. An entry decides.
  EXPECT_EQ(at_card(*sc::build_card(parent, "S", "a1", std::nullopt, now + 200000), "status"), R"("unknown")");
  auto done = sc::build_card(parent, "S", "a1",
                             *json::parse(R"({"id":"a1","state":"done","startedAt":100,"updatedAt":400})"), now);
  EXPECT_EQ(at_card(*done, "status"), R"("done")");
  // updatedAt less startedAt: 400 - 100.
  EXPECT_EQ(at_card(*done, "durationMs"), "300");
  // No such sub-agent: no card; an unsafe id: no card.
  EXPECT_FALSE(sc::build_card(parent, "S", "zz", std::nullopt, now));
  EXPECT_FALSE(sc::build_card(parent, "S", "a.b", std::nullopt, now));
  // An entry alone is enough for a card. Its state "working" is shown as "running", its tool
  // becomes currentTool, and with no description or type the name falls back to the position.
  auto bare = sc::build_card(std::nullopt, "S", "zz", *json::parse(R"({"id":"zz","state":"working","tool":"Bash"})"), now);
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::write(*bare),
            R"({"agentId":"zz","sessionId":"S","name":"Agent 1","status":"running","toolCount":0,"tools":{},)"
            R"("capped":false,"fileFound":false,"currentTool":"Bash"})");
}

}  // namespace

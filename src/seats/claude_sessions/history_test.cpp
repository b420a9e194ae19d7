// The listing's filters and order, the live sessions from process files,
// the resume commands, and one session's detail read from a real file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "seats/claude_sessions/history.hpp"

namespace {

namespace cs = rez::claude_sessions;
namespace fs = std::filesystem;

// Sets the fields the listing filters, joins and sorts by; the rest keep their defaults, so a test
// that reads a file must set file_path itself.
cs::SessionSummary row_history(std::string id, std::string title, std::uint32_t turns,
                               std::optional<std::string> updated, std::optional<std::string> cwd = std::nullopt,
                               std::string agent = "claude") {
  cs::SessionSummary s;
  s.id = std::move(id);
  s.agent = std::move(agent);
  s.title = std::move(title);
  s.human_turns = turns;
  s.updated_at = std::move(updated);
  s.cwd = std::move(cwd);
  return s;
}

// Joins the ids with commas, so one comparison checks both which rows came back and their order.
std::string ids_history(const cs::SessionList& l) {
  std::string out;
  for (const auto& r : l.sessions) out += (out.empty() ? "" : ",") + r.summary.id;
  return out;
}

TEST(SessionHistoryList, FiltersSortsAndCutsAsTheQuerySays) {
  cs::SessionIndex index;
  // Each row stands for one case: b has no human turns, c has no update time and a cwd outside the
  // projects, d is a Codex session in a worktree, and e has no cwd at all.
  index.rows = {row_history("a", "Fix Login", 2, "2026-01-03", "/r/p1/src"),
                row_history("b", "empty one", 0, "2026-01-05", "/r/p1"),
                row_history("c", "Été notes", 1, std::nullopt, "/elsewhere"),
                row_history("d", "codex work", 1, "2026-01-04", "/r/p2/wt", "codex"),
                row_history("e", "older", 1, "2026-01-01")};
  index.roots = {{"/claude", 5, 0}};
  // p1 is a plain project root that holds a's cwd from above; p2 is known by a named worktree
  // whose folder is d's cwd itself.
  const std::vector<cs::ProjectRoot> known = {{"p1", std::nullopt, "/r/p1"}, {"p2", "wt", "/r/p2/wt"}};
  cs::LiveMap live{{"a", cs::LiveSession{"working", "tab-1", 7}}};
  // A query field not named stays absent. The cases come in pairs where spelling matters: "YES"
  // switches on and "on" does not, while "Project" and "ASC" behave as if nothing was asked. Row c
  // stays last even in ascending order.
  struct Case {
    cs::ListQuery q;
    std::string ids;
  } cases[] = {
      {{}, "d,a,e,c"},  // newest first, no update time last, empty sessions left out
      {{.include_empty = "YES"}, "b,d,a,e,c"},
      {{.include_empty = "on"}, "d,a,e,c"},
      {{.scope = "project"}, ""},
      {{.scope = "project", .project_id = "p1"}, "a"},
      {{.scope = "Project", .project_id = "p1"}, "d,a,e,c"},
      {{.agent = "codex"}, "d"},
      {{.order = "asc"}, "e,a,d,c"},
      {{.order = "ASC"}, "d,a,e,c"},
      {{.q = "LOGIN"}, "a"},
      {{.q = "/elsewhere"}, "c"},
      {{.q = ""}, "d,a,e,c"},
      {{.limit = 2}, "d,a"},
      {{.limit = 0}, ""},
  };
  for (const auto& c : cases) {
    const auto got = cs::list_answer(c.q, index, known, live, 42);
    EXPECT_EQ(ids_history(got), c.ids) << rez::json::write(rez::json::to_value(got));
    // The roots and the scan time describe the scan, so no filter or limit may change them.
    EXPECT_EQ(got.roots.size(), 1u);
    EXPECT_EQ(got.scanned_at, 42);
  }
  // The joined keys: project and worktree of the owner, live when live,
  // the resume command always, absent keys left out.
  const auto all = cs::list_answer({}, index, known, live, 1);
  // The checks search the written text, because key order and left-out keys would not show in the
  // struct.
  const std::string text = rez::json::write(rez::json::to_value(all));
  EXPECT_NE(text.find(R"("id":"a","agent":"claude","title":"Fix Login","titleSource":"fallback","cwd":"/r/p1/src",)"),
            std::string::npos)
      << text;
  // The owner of a has no worktree name, so "live" follows "projectId" directly.
  EXPECT_NE(text.find(R"("projectId":"p1","live":{"status":"working","tabId":"tab-1","updatedAt":7},"resumeCommand":"claude --resume a"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("projectId":"p2","worktree":"wt","resumeCommand":"codex resume d"})"), std::string::npos)
      << text;
  // Row c has neither project nor live session: the command comes straight after the summary's
  // last key.
  EXPECT_NE(text.find(R"("subagentCount":0,"resumeCommand":"claude --resume c"})"), std::string::npos) << text;
}

TEST(SessionHistoryList, ResumeCommandsOnlyForPlainIds) {
  // 64 bytes is the longest id accepted; the list below begins with the same id one byte longer.
  const std::string id64(64, 'a');
  EXPECT_EQ(cs::resume_command("codex", "x1"), "codex resume x1");
  EXPECT_EQ(cs::resume_command("antigravity", "x1"), "agy --conversation x1");
  // The agent's name is case-sensitive, so this one falls through to the Claude command.
  EXPECT_EQ(cs::resume_command("CODEX", "x1"), "claude --resume x1");
  EXPECT_EQ(cs::resume_command("claude", id64), "claude --resume " + id64);
  for (const std::string& bad : {id64 + "a", std::string(), std::string("a b"), std::string("a.b"),
                                std::string("a;rm -rf /"), std::string("'x'")})
    EXPECT_EQ(cs::resume_command("claude", bad), "") << bad;
}

TEST(SessionHistoryLive, ProcessFilesCountOnlyWhileTheirProcessLives) {
  rez::testing::TempDir t;
  const fs::path dir = t.path() / "sessions";
  fs::create_directories(dir);
  // The test's own process is sure to be alive while the test runs.
  const auto me = std::to_string(::getpid());
  rez::testing::write_file(dir / "1.json", R"({"sessionId":"mine","pid":)" + me + "}");
  rez::testing::write_file(dir / "2.json", R"({"sessionId":"zero","pid":0})");
  rez::testing::write_file(dir / "3.json", R"({"sessionId":"neg","pid":-5})");
  // 4294967296 is one more than 32 bits can hold; cut down to 32 bits it would become 0.
  rez::testing::write_file(dir / "4.json", R"({"sessionId":"big","pid":4294967296})");
  // The double point makes it a float, which is refused although its value is whole.
  rez::testing::write_file(dir / "5.json", R"({"sessionId":"float","pid":12.0})");
  rez::testing::write_file(dir / "6.json", "not json");
  // The content would count as live; the extension alone keeps it out.
  rez::testing::write_file(dir / "7.txt", R"({"sessionId":"txt","pid":)" + me + "}");
  // This id passes the range checks, but Linux hands out none above 4194304, so here it is kill()
  // that reports no such process.
  rez::testing::write_file(dir / "8.json", R"({"sessionId":"gone","pid":2147483000})");
  const auto live = cs::live_sessions_in(dir, 99);
  ASSERT_TRUE(live.contains("mine"));
  // The time is the 99 passed in as the clock, and a process file never gives a tab.
  EXPECT_EQ(live.at("mine"), (cs::LiveSession{"running", std::nullopt, 99}));
  for (const char* absent : {"zero", "neg", "big", "float", "txt", "gone"}) EXPECT_FALSE(live.contains(absent)) << absent;
  // A missing folder lists only what the hooks know (nothing here).
  EXPECT_TRUE(cs::live_sessions_in(t.path() / "none", 1).empty());
}

TEST(SessionHistoryDetail, ReadsTurnsToolsModelsAndSubagents) {
  rez::testing::TempDir t;
  const fs::path file = t.path() / "proj" / "s1.jsonl";
  fs::create_directories(t.path() / "proj" / "s1" / "subagents");
  // The roster folder sits beside the transcript and bears its stem, s1. The file's content plays
  // no part; its name is the agent's id.
  rez::testing::write_file(t.path() / "proj" / "s1" / "subagents" / "agent-x.jsonl", "{}\n");
  std::string lines;
  // 5000 characters exceed both limits, so the full prompt is cut to 4000.
  lines += R"({"type":"user","timestamp":"t0","message":{"content":")" + std::string(5000, 'p') + R"("}})" "\n";
  for (int i = 1; i <= 7; ++i)
    lines += R"({"type":"assistant","timestamp":"t)" + std::to_string(i) +
             R"(","message":{"model":"m)" + std::to_string(i % 2) +
             R"(","content":[{"type":"text","text":"turn )" + std::to_string(i) +
             R"("},{"type":"tool_use","name":"Read"}]}})" "\n";
  // A line that does not parse must not end the reading or add a turn.
  lines += "broken\n";
  rez::testing::write_file(file, lines);
  auto s = row_history("s1", "t", 1, "t7");
  s.file_path = file.string();
  const auto d = cs::session_detail(s);
  EXPECT_EQ(d.first_prompt_full, std::string(4000, 'p'));
  // The prompt and seven replies make eight turns; the window of six drops the prompt and turn 1.
  ASSERT_EQ(d.latest_turns.size(), 6u);
  EXPECT_EQ(d.latest_turns.front().text, "turn 2");
  EXPECT_EQ(d.latest_turns.back().text, "turn 7");
  EXPECT_EQ(d.latest_turns.back().tools, std::vector<std::string>{"Read"});
  // All seven calls are counted, including the one whose turn left the window.
  EXPECT_EQ(d.tools.at("Read"), 7u);
  EXPECT_EQ(d.models, (std::vector<std::string>{"m1", "m0"}));
  ASSERT_EQ(d.subagents.size(), 1u);
  EXPECT_EQ(d.subagents[0].agent_id, "agent-x");
  // The hooks know nothing of this session, so the default status remains.
  EXPECT_EQ(d.subagents[0].status, "unknown");

  // The answer's four keys, null when absent.
  const std::string text = rez::json::write(cs::detail_answer(d, {}, {}, "s1"));
  EXPECT_NE(text.find(R"("subagents":[{"agentId":"agent-x","status":"unknown"}],"projectId":null,"worktree":null,"live":null,"resumeCommand":"claude --resume s1"})"),
            std::string::npos)
      << text;

  // A Codex rollout that is gone: the summary with nothing else.
  auto gone = row_history("cx", "t", 1, "t", std::nullopt, "codex");
  gone.file_path = (t.path() / "missing.jsonl").string();
  gone.model = "gpt";
  // The missing file raises no error, and the model given by the summary is kept because nothing
  // replaces it.
  const auto g = cs::session_detail(gone);
  EXPECT_TRUE(g.first_prompt_full.empty());
  EXPECT_TRUE(g.latest_turns.empty());
  EXPECT_TRUE(g.tools.empty());
  EXPECT_EQ(g.models, std::vector<std::string>{"gpt"});
}

// An Antigravity conversation's detail is the person's side from the prompt
// log two folders above its file: the whole first prompt, the last six
// prompts as turns with their times; the protobuf file is never read.
TEST(SessionHistoryDetail, AntigravityDetailComesFromItsPromptLog) {
  rez::testing::TempDir t;
  const fs::path agy = t.path() / "agy";
  // The bytes are not JSON, so nothing expected below could have come from this file.
  rez::testing::write_file(agy / "conversations" / "k1.pb", std::string("\x08\x01 not json"));
  // 4100 characters, to show the cut at 4000.
  std::string log = R"({"conversationId":"k1","display":")" + std::string(4100, 'f') + R"(","timestamp":1000})" "\n";
  for (int i = 2; i <= 8; ++i)
    log += R"({"conversationId":"k1","display":" prompt )" + std::to_string(i) + R"( ","timestamp":)" +
           std::to_string(i * 1000) + "}\n";
  // The latest line in the log belongs to another conversation; if ids were not compared, it would
  // become the last turn.
  log += R"({"conversationId":"other","display":"not this one","timestamp":9000})" "\n";
  rez::testing::write_file(agy / "history.jsonl", log);
  auto s = row_history("k1", "t", 8, "t", std::nullopt, "antigravity");
  s.file_path = (agy / "conversations" / "k1.pb").string();
  const auto d = cs::session_detail(s);
  EXPECT_EQ(d.first_prompt_full, std::string(4000, 'f'));
  ASSERT_EQ(d.latest_turns.size(), 6u);
  // Eight prompts belong to k1, so the last six run from 3 to 8.
  EXPECT_EQ(d.latest_turns.front().text, "prompt 3");
  EXPECT_EQ(d.latest_turns.back().text, "prompt 8");
  EXPECT_EQ(d.latest_turns.back().role, "user");
  // 8000 ms after the epoch, written out in UTC with milliseconds.
  EXPECT_EQ(d.latest_turns.back().timestamp, "1970-01-01T00:00:08.000Z");
  EXPECT_TRUE(d.tools.empty());
  EXPECT_EQ(rez::json::write(cs::detail_answer(d, {}, {}, "k1")).find("agy --conversation k1") != std::string::npos, true);

  // A conversation the log does not name: the summary alone.
  s.id = "k2";
  // The path still points at k1's file, so the empty result shows that the prompts are picked by
  // the summary's id.
  const auto none = cs::session_detail(s);
  EXPECT_TRUE(none.first_prompt_full.empty());
  EXPECT_TRUE(none.latest_turns.empty());
}

}  // namespace

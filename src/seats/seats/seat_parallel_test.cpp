/*
 * Runs the fence over small argument lists and environments and checks what a seat would start
 * with. The tests hand a SeatParallel to seat_parallel::run and read the settings back out of the
 * changed arguments through one helper, so inline JSON and a settings file are judged alike.
 * Further tests cover the cap taken from the governor's file, the roles that get a configuration,
 * and the record's JSON form. Two tests change process-wide environment variables and put them
 * back at their end, so they must not share a process with threads that read those variables.
 */
#include "seats/seats/seat_parallel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::seats {
namespace {

namespace fs = std::filesystem;

// The settings value the arguments carry after the fence (the one
// --settings), read from the file when it is a path.
json::Value fenced_settings(const std::vector<std::string>& args) {
  // Only the two-argument form is counted, so a count of 1 also shows that a joined
  // "--settings=..." was rewritten and that repeated flags were folded into one.
  int count = 0;
  std::string value;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--settings") {
      ++count;
      value = args[i + 1];
    }
  EXPECT_EQ(count, 1);
  if (!value.starts_with("{")) value = testing::read_file(value);
  auto v = json::parse(value);
  return v ? *v : json::Value();
}

// Joins the entries in list order with a space after each, so the expected strings below end in a
// space and pin the order too. An entry that is not a string is written as JSON (the number 3
// gives "3 "); a null pointer or a value that is no array gives the empty string.
std::string entry_texts(const json::Value* list) {
  std::string out;
  if (list && list->is_array())
    for (const auto& v : list->as_array()) out += (v.is_string() ? v.as_string() : json::write(v)) + " ";
  return out;
}

// The cap of 4 differs from the record's default of 1, so a 4 in the results shows that the value
// came from this configuration.
SeatParallel fence_of(ParallelKind kind, bool seats_only = false) {
  SeatParallel p;
  p.kind = kind;
  p.max_agents = 4;
  p.seats_only = seats_only;
  return p;
}

TEST(SeatParallelFence, AnOrchestratorSeatIsFencedToSeatsOnly) {
  std::vector<std::string> args = {"--model", "opus"};
  // The 9 set beforehand must give way to the configured 4, while the unrelated KEEP must survive.
  std::map<std::string, std::string> env = {{"KEEP", "1"}, {"CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS", "9"}};
  auto f = seat_parallel::run(args, env, std::nullopt, fence_of(ParallelKind::Single, true));
  ASSERT_TRUE(f) << f.error().message;
  // No --settings before: it goes at the front.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "--settings");
  EXPECT_EQ(args[2], "--model");
  const json::Value s = fenced_settings(args);
  EXPECT_EQ(s.find("teammateMode")->as_string(), "in-process");
  EXPECT_EQ(s.find("crossSessionInbound")->as_string(), "refuse");
  EXPECT_EQ(s.find("subagentPromptCacheTtl")->as_string(), "5m");
  EXPECT_EQ(*s.find("disableWorkflows"), json::Value(true));
  // Agent and Task are denied because of seats_only: the plain single seat in the next test is
  // denied just ListAgents and Workflow.
  EXPECT_EQ(entry_texts(s.find("permissions")->find("deny")), "ListAgents Agent Task Workflow ");
  EXPECT_EQ(s.find("env")->find("CLAUDE_CODE_DISABLE_WORKFLOWS")->as_string(), "1");
  EXPECT_EQ(env["KEEP"], "1");
  EXPECT_EQ(env["CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS"], "4");
  EXPECT_EQ(env["CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS"], "0");
  EXPECT_EQ(env["CLAUDE_CODE_DISABLE_WORKFLOWS"], "1");
  ASSERT_EQ(f->notes.size(), 2u);
  EXPECT_EQ(f->notes[0], "economy: one seat, teams and workflows off; cap 4 agents; cross-session messages refused");
  EXPECT_EQ(f->notes[1],
            "an orchestrator of seats: the in-process Agent/Task tool is denied; workers start as seats of their own "
            "(rez_agent_start)");
  // An unset team size is written as null here, whereas the record form in the last test leaves
  // the key out.
  EXPECT_EQ(json::write(seat_parallel::report(fence_of(ParallelKind::Single, true), *f)),
            R"({"mode":"economy","kind":"single","teamSize":null,"maxAgents":4,"notes":[")" + f->notes[0] + R"(",")" +
                f->notes[1] + R"("]})");
}

TEST(SeatParallelFence, TheSeatsOwnSettingsMeetTheFence) {
  // A workflow seat: Workflow leaves the seat's deny list, its own
  // DISABLE_WORKFLOWS goes, its other keys stay.
  {
    // The deny list holds a number on purpose: an entry that is no tool name must be carried over,
    // not dropped or refused.
    std::vector<std::string> args = {
        "--settings", R"({"theme":"dark","permissions":{"deny":["Workflow","Bash",3]},"env":{"CLAUDE_CODE_DISABLE_WORKFLOWS":"1","X":"y"}})"};
    std::map<std::string, std::string> env;
    SeatParallel p = fence_of(ParallelKind::Workflow);
    p.fast = true;
    auto f = seat_parallel::run(args, env, std::nullopt, p);
    ASSERT_TRUE(f) << f.error().message;
    const json::Value s = fenced_settings(args);
    EXPECT_EQ(s.find("theme")->as_string(), "dark");
    EXPECT_EQ(*s.find("disableWorkflows"), json::Value(false));
    EXPECT_EQ(s.find("workflowSizeGuideline")->as_string(), "large");
    // Of Workflow, Bash and 3 the first is taken out, the other two keep their order, and
    // ListAgents is added behind them.
    EXPECT_EQ(entry_texts(s.find("permissions")->find("deny")), "Bash 3 ListAgents ");
    EXPECT_EQ(entry_texts(s.find("permissions")->find("allow")), "Workflow ");
    EXPECT_FALSE(s.find("env")->find("CLAUDE_CODE_DISABLE_WORKFLOWS"));
    EXPECT_EQ(s.find("env")->find("X")->as_string(), "y");
    EXPECT_FALSE(env.contains("CLAUDE_CODE_DISABLE_WORKFLOWS"));
    EXPECT_EQ(f->notes[0], "economy: workflows on, size large; cap 4 agents; cross-session messages refused");
  }
  // A single seat whose settings allowed only Workflow and held a size
  // guideline: the allow list would be empty, so the old one stays.
  {
    // Flag and value are joined in one argument here; the helper below finds the result only if
    // the fence splits them.
    std::vector<std::string> args = {"--settings=" + std::string(R"({"workflowSizeGuideline":"small","permissions":{"allow":["Workflow"]}})")};
    std::map<std::string, std::string> env;
    ASSERT_TRUE(seat_parallel::run(args, env, std::nullopt, fence_of(ParallelKind::Single)));
    const json::Value s = fenced_settings(args);
    EXPECT_FALSE(s.find("workflowSizeGuideline"));
    // Workflow now stands in both lists. The seat still cannot use it, since Claude Code lets a
    // deny rule win over an allow rule.
    EXPECT_EQ(entry_texts(s.find("permissions")->find("allow")), "Workflow ");
    EXPECT_EQ(entry_texts(s.find("permissions")->find("deny")), "ListAgents Workflow ");
  }
  // A team seat without a size names a team of 3.
  {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    auto f = seat_parallel::run(args, env, std::nullopt, fence_of(ParallelKind::Team));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->notes[0], "economy: a team of 3 in-process; cap 4 agents; cross-session messages refused");
    EXPECT_EQ(env["CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS"], "1");
    // The prompt cache lifetime depends on the kind: 1h for a team, against 5m for the single seat
    // in the first test.
    EXPECT_EQ(fenced_settings(args).find("subagentPromptCacheTtl")->as_string(), "1h");
  }
}

TEST(SeatParallelFence, AFileSettingIsKeptInAFileAndABadOneChangesNothing) {
  testing::TempDir t;
  // An unset and an empty variable both become the empty string here, and the restore at the end
  // unsets it for either. That loses nothing, as the XDG rules treat an empty XDG_DATA_HOME like
  // an unset one.
  const std::string saved_home = env::raw("XDG_DATA_HOME").value_or("");
  env::set_process("XDG_DATA_HOME", (t / "data").string());
  testing::write_file(t / "mine.json", R"({"model":"sonnet"})");
  // Five arguments become three: the file and the inline object merge under one flag, and -p
  // stays. Since one source was a file, the merged value must be a path again, holding model from
  // the file and a from the inline object.
  std::vector<std::string> args = {"--settings", (t / "mine.json").string(), "-p", "--settings", R"({"a":1})"};
  std::map<std::string, std::string> env;
  ASSERT_TRUE(seat_parallel::run(args, env, std::nullopt, fence_of(ParallelKind::Single)));
  EXPECT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--settings");
  EXPECT_FALSE(args[1].starts_with("{"));
  const json::Value s = fenced_settings(args);
  EXPECT_EQ(s.find("model")->as_string(), "sonnet");
  EXPECT_EQ(*s.find("a"), json::Value(1));

  // A refused run must leave both the arguments and the environment as they were, so a caller can
  // report the error without undoing anything.
  std::vector<std::string> bad = {"--settings", "{not json"};
  std::map<std::string, std::string> untouched = {{"K", "v"}};
  auto refused = seat_parallel::run(bad, untouched, std::nullopt, fence_of(ParallelKind::Single));
  ASSERT_FALSE(refused);
  EXPECT_EQ(bad[1], "{not json");
  EXPECT_EQ(untouched.size(), 1u);
  // A flag with no value after it is an error too, not an empty setting.
  std::vector<std::string> dangling = {"--settings"};
  EXPECT_FALSE(seat_parallel::run(dangling, untouched, std::nullopt, fence_of(ParallelKind::Single)));
  if (saved_home.empty())
    env::unset_process("XDG_DATA_HOME");
  else
    env::set_process("XDG_DATA_HOME", saved_home);
}

TEST(SeatParallelFence, TheGovernorsCapAndTheRoles) {
  testing::TempDir t;
  // Kept as an optional, so an unset variable and one set to the empty string are told apart when
  // restored.
  const auto saved = env::raw("REZ_ORCH_GOVERNOR");
  // The cap is held within 1 to 5: 0 is raised to 1, 3 stands, and 7 is lowered to 5.
  struct Case {
    const char* file;
    std::uint32_t cap;
  } cases[] = {{R"({"maxAgentsPerSeat":0})", 1}, {R"({"maxAgentsPerSeat":3})", 3}, {R"({"maxAgentsPerSeat":7})", 5}};
  // The same path is rewritten in each round, so a cap remembered from an earlier read would fail
  // the second case.
  for (const auto& c : cases) {
    testing::write_file(t / "gov.json", c.file);
    env::set_process("REZ_ORCH_GOVERNOR", (t / "gov.json").string());
    EXPECT_EQ(seat_parallel::config_default().max_agents, c.cap) << c.file;
    auto orchestrator = seat_parallel::config_from_request(std::string("orchestrator"));
    ASSERT_TRUE(orchestrator);
    EXPECT_TRUE(orchestrator->seats_only);
    EXPECT_EQ(orchestrator->max_agents, c.cap);
  }
  EXPECT_TRUE(seat_parallel::config_from_request(std::string("orchestration-agent")));
  EXPECT_FALSE(seat_parallel::config_from_request(std::string("Orchestrator")));
  EXPECT_FALSE(seat_parallel::config_from_request(std::string("worker")));
  EXPECT_FALSE(seat_parallel::config_from_request(std::nullopt));
  if (saved)
    env::set_process("REZ_ORCH_GOVERNOR", *saved);
  else
    env::unset_process("REZ_ORCH_GOVERNOR");
}

TEST(SeatParallelFence, TheRecordForm) {
  SeatParallel p;
  // The record form writes the number as it stands; holding it within 1 to 5 is no part of this
  // conversion.
  p.max_agents = 0;
  EXPECT_EQ(json::write(json::to_value(p)), R"({"mode":"economy","kind":"single","fast":false,"maxAgents":0})");
  p.seats_only = true;
  p.team_size = 2;
  EXPECT_EQ(json::write(json::to_value(p)),
            R"({"mode":"economy","kind":"single","fast":false,"teamSize":2,"maxAgents":0,"seatsOnly":true})");
  auto read = json::read<SeatParallel>(R"({"mode":"economy","kind":"team","maxAgents":3})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, ParallelKind::Team);
  EXPECT_FALSE(read->fast);
  EXPECT_FALSE(read->team_size);
  // An enum word may also come as the single key of a map whose value is null.
  auto as_map = json::read<SeatParallel>(R"({"mode":{"quality":null},"kind":"workflow","maxAgents":1})");
  ASSERT_TRUE(as_map);
  EXPECT_EQ(as_map->mode, ParallelMode::Quality);
  // Read from a parsed value, as the orchestration answers are.
  auto number = json::from_value<SeatParallel>(*json::parse(R"({"mode":1,"kind":"team","maxAgents":3})"));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message.find("string or map"), std::string::npos) << number.error().message;
  // A missing mode is an error although the struct has a default for it, whereas a missing fast
  // was accepted above and read as false.
  EXPECT_FALSE(json::read<SeatParallel>(R"({"kind":"team","maxAgents":3})"));
}

}  // namespace
}  // namespace rez::seats

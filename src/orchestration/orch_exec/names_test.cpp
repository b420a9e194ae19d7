/*
 * Checks the naming, brief, launch-flag and reader functions with fixed inputs and exact expected
 * text. Each test calls the functions directly, with no seat or daemon, and the launch test chains
 * them as a real start does: plan, tier, then flags. Several expected strings pin formats that
 * other programs or stored data may depend on, so a failure here can mean a format change and not
 * just a slip.
 */
#include "orchestration/orch_exec/names.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace {

namespace ox = rez::orch_exec;

TEST(OrchNames, SeatAndWorkerNames) {
  const std::string long_id(60, 'x');
  // A null seat marks the row with the overlong node id, whose expected name is built in the loop.
  struct Case {
    const char *orch, *node;
    std::uint32_t attempt;
    const char *seat, *agent;
  } cases[] = {
      {"orc_abc", "Build API", 1, "orc-abc-build-api", "orw-abc-build-api"},
      {"orc_abc", "Build API", 3, "orc-abc-build-api-3", "orw-abc-build-api-3"},
      {"orc_0123456789ab", "n1", 1, "orc-012345-n1", "orw-012345-n1"},
      {"orc_orc_abc123", "...", 0, "orc-abc123-n", "orw-abc123-n"},
      {"orc_abc123", long_id.c_str(), 1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto seat = ox::seat_name(c.orch, c.node, c.attempt);
    if (!c.seat) {
      // The 60 letters are cut to 21: 32 less "orc-", the 6-character id and a dash.
      EXPECT_EQ(seat, "orc-abc123-" + std::string(21, 'x'));
      EXPECT_EQ(seat.size(), 32u);
      continue;
    }
    EXPECT_EQ(seat, c.seat) << c.node;
    EXPECT_EQ(ox::worker_agent_name(seat), c.agent);
  }
}

TEST(OrchNames, RunIdIsTheDigestInBase32) {
  const auto a = ox::run_id("alpha", "beta", 3);
  EXPECT_EQ(a.size(), 17u);
  EXPECT_TRUE(a.starts_with("mg:run/"));
  EXPECT_EQ(a.substr(7).find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(a, ox::run_id("alpha", "beta", 3));
  // The attempt is part of the hashed text, so a retry gets another identifier.
  EXPECT_NE(a, ox::run_id("alpha", "beta", 2));
  // Pins one whole value; the looser checks above would not notice a change in the joined text or
  // the bit order.
  EXPECT_EQ(a, "mg:run/ga4efmrxns");
  EXPECT_EQ(ox::run_id("", "", 1).size(), 17u);
}

TEST(OrchNames, TheBriefFillsItsEightPlaceholdersAndNothingElse) {
  // The title carries quotes and a line break to show the flattening, and the task carries a
  // placeholder to show that filled-in values are not expanded.
  ox::BriefFacts f{"orc_1", "The \"big\"\n one", "n1", "Node", "dsp_000000000001", "orc-1-n1", "  do {{seat}}  ", 2};
  const auto b = ox::worker_preamble(f);
  EXPECT_TRUE(b.starts_with("You are a worker in a REZ orchestration: one node of a graph of work that several agents "
                            "do in their own terminals.\n\n- Orchestration: orc_1 \"The 'big' one\"\n"));
  EXPECT_NE(b.find("- Your node: n1 \"Node\", attempt 2\n"), std::string::npos);
  EXPECT_NE(b.find("  rez orch done orc_1 n1 --dispatch=dsp_000000000001 --summary=\"<what you did; what you found; "
                   "what is left>\"\n"),
            std::string::npos);
  EXPECT_TRUE(b.ends_with("=== TASK ===\ndo {{seat}}\n"));
  f.task.reset();
  // Without a task the placeholder stays visible instead of leaving an empty section.
  EXPECT_TRUE(ox::worker_preamble(f).ends_with("=== TASK ===\n{{task}}\n"));
  std::size_t lines = 0;
  for (char c : ox::worker_preamble(f)) lines += c == '\n';
  // Counts line breaks, with a task that adds none; adding or removing a line of the brief means
  // changing this number.
  EXPECT_EQ(lines, 30u);
}

TEST(OrchNames, PlanTierAndFlags) {
  ox::NodeView n;
  // Blank counts as not given, so the default program applies.
  n.profile = "  ";
  n.effort = " HIGH ";
  n.model = "Opus 4.1";
  n.tier = "fast";
  auto plan = ox::launch_plan(n);
  EXPECT_EQ(plan.profile, "claude");
  EXPECT_EQ(plan.effort, "high");
  // With an empty table the tier is unknown: a warning comes back and the plan keeps its own model
  // and effort, which the flag checks below rely on.
  EXPECT_EQ(ox::apply_tier(plan, "claude", {}),
            std::vector<std::string>{"tier 'fast' is not in ai.tiers; the node starts with its own model and effort"});
  ox::TierTable tiers{{"fast", {{"claude", {"sonnet", "low"}}}}};
  // Names neither model nor effort, so both come from the tier.
  ox::LaunchPlan bare;
  bare.tier = "fast";
  EXPECT_TRUE(ox::apply_tier(bare, "claude", tiers).empty());
  EXPECT_EQ(bare.model, "sonnet");
  EXPECT_EQ(bare.effort, "low");
  EXPECT_EQ(ox::agent_args("claude", plan).args,
            (std::vector<std::string>{"--model", "claude-opus-4-1", "--effort", "high"}));
  // Codex receives the model as the node wrote it, because only claude's names are rewritten, and
  // "max" turns into "xhigh".
  plan.effort = "max";
  EXPECT_EQ(ox::agent_args("codex", plan).args,
            (std::vector<std::string>{"-m", "Opus 4.1", "-c", "model_reasoning_effort=\"xhigh\""}));
  EXPECT_EQ(ox::agent_args("gemini", plan).warnings,
            std::vector<std::string>{"Gemini CLI takes no effort flag: the node's effort was not passed"});
  EXPECT_EQ(ox::agent_args("pi", plan).warnings,
            std::vector<std::string>{"REZ passes no model or effort to a 'pi' agent: it starts with its own"});
  // A version that starts with a dot, or a third word, leaves the text as it was; a version
  // without a dot is accepted.
  EXPECT_EQ(ox::claude_model_name("claude", "Haiku .5"), "Haiku .5");
  EXPECT_EQ(ox::claude_model_name("claude", "Opus 4.1 preview"), "Opus 4.1 preview");
  EXPECT_EQ(ox::claude_model_name("claude", "haiku 45"), "claude-haiku-45");
}

TEST(OrchNames, SmallReaders) {
  EXPECT_EQ(ox::check_id("lint then more words"), "lint");
  EXPECT_EQ(ox::check_id("-x"), std::nullopt);
  EXPECT_EQ(ox::check_id("a/b"), std::nullopt);
  // 80 characters is the longest word accepted.
  EXPECT_EQ(ox::check_id(std::string(81, 'a')), std::nullopt);
  EXPECT_EQ(ox::check_id(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(ox::cut(std::string(1000, 'e'), 600), std::string(600, 'e') + "…");
  EXPECT_EQ(ox::cut(std::string(600, 'e'), 600), std::string(600, 'e'));
  // The first word ends at any Unicode white space; leading white space is skipped.
  EXPECT_EQ(ox::check_id("  lint:api and more"), "lint:api");
  // The ideographic space in front is skipped and the no-break space ends the word.
  EXPECT_EQ(ox::check_id("\u3000lint\u00a0more"), "lint");
  EXPECT_EQ(ox::check_id("run-tests! now"), std::nullopt);
  EXPECT_EQ(ox::check_id("_x"), std::nullopt);
  EXPECT_EQ(ox::check_id(" \u2003 "), std::nullopt);
  // Five characters in six bytes: a limit counted in bytes would cut this.
  EXPECT_EQ(ox::cut("h\u00e9llo", 5), "h\u00e9llo");
  EXPECT_EQ(ox::cut("h\u00e9llo", 2), "h\u00e9…") << "cut between characters";
  const std::map<std::string, std::string> names{{"Ada.Lovelace", "ada"}, {"\u00c9mile", "emile"}};
  EXPECT_EQ(ox::lookup_ignoring_case(names, "ada.lovelace"), "ada");
  EXPECT_EQ(ox::lookup_ignoring_case(names, "\u00e9mile"), "") << "only ASCII letters fold";
  // `files` is a number here, so `meta.files` is read, and the number inside it is dropped.
  EXPECT_EQ(ox::node_files(*rez::json::parse(R"({"files":5,"meta":{"files":["a",1,"b"]}})")),
            (std::vector<std::string>{"a", "b"}));
  const auto q = *rez::json::parse(R"(" quality ")");
  EXPECT_TRUE(ox::budget_mode_is_quality(&q));
  const auto Q = *rez::json::parse(R"("Quality")");
  EXPECT_FALSE(ox::budget_mode_is_quality(&Q));
  EXPECT_FALSE(ox::budget_mode_is_quality(nullptr));
  const auto d = ox::new_dispatch_id();
  // Four characters of prefix and twelve digits.
  EXPECT_EQ(d.size(), 16u);
  EXPECT_TRUE(d.starts_with("dsp_"));
  EXPECT_EQ(d.substr(4).find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace

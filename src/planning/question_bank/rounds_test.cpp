// The brainstorm's rounds as the bank declares them, and progress by round.
#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "planning/question_bank/bank.hpp"

namespace rez::question_bank {
namespace {

// Joins the ids with commas in list order, so one string comparison checks both which rounds are
// present and how they are ordered.
std::string ids_rounds(const std::vector<Round>& rounds) {
  std::string out;
  for (const auto& r : rounds) out += (out.empty() ? "" : ",") + r.id;
  return out;
}

TEST(BrainstormRounds, TheBanksListReplacesTheBuiltInOnesWhole) {
  EXPECT_EQ(ids_rounds(builtin_rounds()), "users-workflows,data-state,edge-cases,success-criteria");
  EXPECT_EQ(builtin_rounds()[2].label, "Edge cases & failure modes");
  EXPECT_EQ(ids_rounds(rounds_or_builtin({})), ids_rounds(builtin_rounds()));
  // One entry is enough to displace the built-in rounds: data-state comes back alone, without the
  // other three.
  EXPECT_EQ(ids_rounds(rounds_or_builtin({{"data-state", "Mine"}})), "data-state");

  testing::TempDir dir;
  // Declared after dir, so it is destroyed first, while the folder it points into still exists.
  testing::ScopedEnv bank("REZ_QUESTION_BANK", (dir / "bank.json").string());
  // No user file, then a user file with an empty list: the four rounds.
  EXPECT_EQ(ids_rounds(rounds()), ids_rounds(builtin_rounds()));
  testing::write_file(dir / "bank.json", R"({"rounds":[],"questions":[]})");
  EXPECT_EQ(ids_rounds(rounds()), ids_rounds(builtin_rounds()));
  // A list of its own replaces them whole, with no merging by id.
  testing::write_file(dir / "bank.json",
                      R"({"rounds":[{"id":"scope","label":"Scope"},{"id":"data-state","label":"Data"}],"questions":[]})");
  const auto own = rounds();
  EXPECT_EQ(ids_rounds(own), "scope,data-state");
  EXPECT_EQ(own[1].label, "Data");
}

TEST(BrainstormRounds, ProgressCountsEachRoundsQuestions) {
  // The five users-workflows entries cover the ways a status is counted: "resolved" and "deferred"
  // have counts of their own, while "open", a missing status and the capitalised "Resolved" all
  // count as open, which gives 3 + 1 + 1 = 5. The ids "nowhere" and "" match no round and add to
  // no count.
  const std::vector<RoundQuestion> questions{
      {"users-workflows", "resolved"}, {"users-workflows", "open"},     {"users-workflows", std::nullopt},
      {"users-workflows", "deferred"}, {"users-workflows", "Resolved"}, {"edge-cases", "resolved"},
      {"nowhere", "resolved"},         {"", "open"},
  };
  const auto p = round_progress(builtin_rounds(), questions);
  // Fatal, because the loop below indexes p up to 3.
  ASSERT_EQ(p.size(), 4u);
  struct Want {
    const char* id;
    std::uint64_t open, resolved, deferred, total;
  } want[] = {{"users-workflows", 3, 1, 1, 5}, {"data-state", 0, 0, 0, 0}, {"edge-cases", 0, 1, 0, 1},
              {"success-criteria", 0, 0, 0, 0}};
  // Progress comes back in the order of the rounds, and a round without questions keeps its row
  // with zero counts.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].id, want[i].id);
    EXPECT_EQ(p[i].label, builtin_rounds()[i].label);
    EXPECT_EQ(p[i].open, want[i].open) << want[i].id;
    EXPECT_EQ(p[i].resolved, want[i].resolved) << want[i].id;
    EXPECT_EQ(p[i].deferred, want[i].deferred) << want[i].id;
    EXPECT_EQ(p[i].total, want[i].total) << want[i].id;
  }
  // The rows come from the rounds, so questions alone produce none.
  EXPECT_TRUE(round_progress({}, questions).empty());
}

}  // namespace
}  // namespace rez::question_bank

/*
 * Tests the shared helpers through their public functions, mostly with tables of cases. The
 * tracker test builds real folders in a temporary directory, the text-set test writes from several
 * threads, and the grant tests use a fixed now of 1000 so that expiry can be tested to the second.
 * The local grant maker fills in agent "w1" with no expiry and no revocation unless told
 * otherwise.
 */
#include "feature_util/feature_util.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(SpendFilter, ColumnsAndParameters) {
  using O = std::optional<std::string>;
  // The rows cover what shifts the numbering: "none" takes no parameter, so session still gets ?2,
  // and empty texts are skipped like absent ones. The row with a quote shows that the value
  // reaches only the parameter list, never the SQL.
  struct Case {
    spend::SpendFilters f;
    std::string sql;
    std::vector<std::string> params;
  } cases[] = {
      {{"build", O{}, O{}, O{}, "x"}, " AND purpose = ?2 AND model = ?3", {"build", "x"}},
      {{O{}, "none", "s", O{}, O{}}, " AND mechanism IS NULL AND session = ?2", {"s"}},
      {{"", "cli", O{}, "claude", ""}, " AND mechanism = ?2 AND agent_cli = ?3", {"cli", "claude"}},
      {{"p' OR 1=1 --", O{}, O{}, O{}, O{}}, " AND purpose = ?2", {"p' OR 1=1 --"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    std::string sql;
    std::vector<std::string> params;
    spend::filter_clause(c.f, sql, params);
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(params, c.params);
  }
  // Parameters already on the list move the numbers on.
  std::string sql = "SELECT sum(cost) FROM spend WHERE day = ?1 AND project = ?2";
  // The list holds the value of ?2 already, since ?1 is not on it; the pushed value makes the size
  // 2 and so the number 3.
  std::vector<std::string> params{"p1"};
  spend::filter_clause({"build", O{}, O{}, O{}, O{}}, sql, params);
  EXPECT_TRUE(sql.ends_with(" AND purpose = ?3"));
}

TEST(LoopGuard, TrackerFindsTheRepositoryRoot) {
  testing::TempDir t;
  testing::write_file(t / "repo/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(t / "repo/a/b/c");
  std::filesystem::create_directories(t / "loose/x");
  // The search starts three folders below the one with .git; cwd must stay as given while repo
  // moves up.
  auto in = loopguard::new_tracker("sess-1", t / "repo/a/b/c", 3, 1'700'000'000'123);
  EXPECT_EQ(in.repo, t / "repo");
  EXPECT_EQ(in.cwd, t / "repo/a/b/c");
  EXPECT_EQ(in.key, "sess-1");
  EXPECT_EQ(in.n, 3);
  EXPECT_EQ(in.started_ms, 1'700'000'000'123u);
  EXPECT_EQ(in.updated_ms, in.started_ms);
  EXPECT_EQ(in.calls + in.edits + in.failures, 0u);
  EXPECT_TRUE(in.recent.empty() && in.file_edits.empty());
  // With no .git on the way up, repo falls back to cwd. This needs a temporary directory that does
  // not itself lie inside a repository.
  EXPECT_EQ(loopguard::new_tracker("s", t / "loose/x", 1, 0).repo, t / "loose/x");
  // A .git file (a worktree's) counts too.
  testing::write_file(t / "wt/.git", "gitdir: /elsewhere\n");
  std::filesystem::create_directories(t / "wt/src");
  EXPECT_EQ(loopguard::new_tracker("s", t / "wt/src", 1, 0).repo, t / "wt");
}

// The match is exact: other case, a leading space or an empty text fails.
TEST(Tristate, ExactWords) {
  for (auto [s, want] : {std::pair<const char*, bool>{"on", true}, {"off", true}, {"inherit", true}, {"ON", false},
                         {"", false}, {" on", false}, {"yes", false}})
    EXPECT_EQ(project::is_tristate(s), want) << s;
}

TEST(RememberText, ProcessWideSetsKeepEachTextOnce) {
  std::vector<std::thread> ts;
  // All eight threads insert the same 100 hook texts, and each repeats one card text of its own
  // 100 times, so both sets meet concurrent inserts and duplicates.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([i] {
      for (int j = 0; j < 100; ++j) {
        EXPECT_EQ(guards::remember_text("hook-" + std::to_string(j)), "hook-" + std::to_string(j));
        EXPECT_EQ(cards::remember_text("card-" + std::to_string(i)), "card-" + std::to_string(i));
      }
    });
  // The sets are queried only after every thread has ended, so the inserts are complete.
  for (auto& t : ts) t.join();
  EXPECT_TRUE(guards::remembered("hook-99"));
  // "card-1" was recorded, but only among the cards: the two sets must not mix.
  EXPECT_FALSE(guards::remembered("card-1"));
  EXPECT_TRUE(cards::remembered("card-7"));
  EXPECT_FALSE(cards::remembered("hook-1"));
}

agent_grants::AgentGrant grant(std::string id, std::vector<std::string> toolsets, std::vector<std::string> projects,
                               std::optional<std::int64_t> expires = std::nullopt,
                               std::optional<std::int64_t> revoked = std::nullopt, std::string agent = "w1") {
  agent_grants::AgentGrant g;
  g.id = std::move(id);
  g.agent = std::move(agent);
  g.toolsets = std::move(toolsets);
  g.projects = std::move(projects);
  g.expires_at = expires;
  g.revoked_at = revoked;
  return g;
}

// Each row seeds the pass with its first grant and runs the others against it for agent "w1" and
// project "p1". A grant that expires exactly at now is already dead, while now + 1 still lives.
// Agent names are case-sensitive, so "W1" is passed over. In the last row "mid" wins on tool sets,
// 1 against 2, despite its "*", and "least" then wins on projects.
TEST(GrantPick, NarrowestLiveGrantOfTheAgentWins) {
  const std::int64_t now = 1000;
  struct Case {
    std::vector<agent_grants::AgentGrant> grants;  // the first seeds the pass
    std::string want;
  } cases[] = {
      {{grant("wide", {"core", "git"}, {"*"}), grant("narrow", {"core"}, {"p1"})}, "narrow"},
      {{grant("star", {"core"}, {"*"}), grant("one", {"core"}, {"p1"})}, "one"},
      {{grant("one", {"core"}, {"p1"}), grant("star", {"core"}, {"*"})}, "one"},
      {{grant("first", {"core"}, {"p1"}), grant("second", {"git"}, {"p1"})}, "first"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("expired", {"a"}, {"p1"}, now)}, "seed"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("later", {"a"}, {"p1"}, now + 1)}, "later"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("revoked", {"a"}, {"p1"}, std::nullopt, 5)}, "seed"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("other", {"a"}, {"p2"})}, "seed"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("w1x", {"a"}, {"p1"}, std::nullopt, std::nullopt, "W1")}, "seed"},
      {{grant("seed", {"a", "b"}, {"p1", "p2"}), grant("mid", {"a"}, {"*"}), grant("least", {"a"}, {"p1"})},
       "least"},
  };
  for (auto& c : cases) {
    auto seed = agent_grants::rank(c.grants.front());
    std::vector<agent_grants::AgentGrant> rest(c.grants.begin() + 1, c.grants.end());
    auto best = agent_grants::narrowest_of(std::move(rest), std::move(seed), "w1", "p1", now);
    EXPECT_EQ(best.grant.id, c.want);
  }
  // The "*" sets the rank even when it stands after a named project.
  EXPECT_EQ(agent_grants::rank(grant("s", {"a"}, {"p1", "*"})).projects, UINT64_MAX);
}

TEST(GrantPick, LiveSeatGrantsAreCounted) {
  const std::int64_t now = 1000;
  // The seat travels in the grant's extra fields, so the maker above cannot set it.
  auto seated = [](agent_grants::AgentGrant g, json::Value seat) {
    g.extra.push_back("seat", std::move(seat));
    return g;
  };
  // Only "a" and "b" count: "c" expires exactly at now, "d" is revoked, the seat of "e" is a
  // number instead of a text, and "f" has none.
  std::vector<agent_grants::AgentGrant> grants = {
      seated(grant("a", {}, {}), "seat-1"),
      seated(grant("b", {}, {}, now + 60), "seat-2"),
      seated(grant("c", {}, {}, now), "seat-3"),
      seated(grant("d", {}, {}, std::nullopt, 10), "seat-4"),
      seated(grant("e", {}, {}), 7),
      grant("f", {}, {}),
  };
  EXPECT_EQ(agent_grants::count_live_seat_grants(grants, 0, now), 2u);
  // The count passed in is a running total: 5 plus the two live seats gives 7.
  EXPECT_EQ(agent_grants::count_live_seat_grants(grants, 5, now), 7u);
}

}  // namespace
}  // namespace rez

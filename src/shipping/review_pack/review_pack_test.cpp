/*
 * Tests the pack's rules on plain values, with no project, repository or service behind them:
 * which paths count as risky, how a run becomes a label and a green flag, and how a verdict
 * becomes text. The tables reuse one loop, so each row carries its own name for the failure
 * message.
 */
#include "shipping/review_pack/review_pack.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::review_pack {
namespace {

TEST(ReviewPackRules, RiskyPaths) {
  // The false rows are near misses: "package.json5" and "Cargo.toml.bak" contain a listed name but
  // do not end with it.
  struct Case {
    const char* path;
    bool risky;
  } cases[] = {
      {"db/Migrations/001.sql", true}, {"Cargo.lock", true},        {"web/package.json", true},
      {"web/Package.json", true},      {"pnpm-lock.yaml", true},    {"a/package-lock.json", true},
      {"crates/x/Cargo.toml", true},   {"yarn.lock", false},        {"a.toml", false},
      {"Cargo.toml.bak", false},       {"src/app.ts", false},       {"package.json5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_risky_path(c.path), c.risky) << c.path;
}

TEST(ReviewPackRules, RequiredChecksRunLabelsAndVerdicts) {
  checks::CheckRun run;
  run.id = "chk_001";
  run.check_id = "test";
  // The row with exit code 0 and no finish time fixes the order of the tests: the finish time
  // decides before the code does.
  struct Case {
    const char* what;
    std::optional<std::string> finished;
    std::optional<std::int32_t> exit;
    const char* label;
    bool green;
  } cases[] = {
      {"still going", std::nullopt, std::nullopt, "running", false},
      {"exit 0 but not finished", std::nullopt, 0, "running", false},
      {"green", "2027-01-01T00:00:00Z", 0, "green", true},
      {"failed", "2027-01-01T00:00:00Z", 1, "exit 1", false},
      {"killed", "2027-01-01T00:00:00Z", std::nullopt, "killed", false},
  };
  for (const auto& c : cases) {
    run.finished_at = c.finished;
    run.exit_code = c.exit;
    EXPECT_EQ(run_label(run), c.label) << c.what;
    auto v = required_check("test", run);
    EXPECT_EQ(*v.find("green"), json::Value(c.green)) << c.what;
    EXPECT_EQ(v.find("last")->find("id")->as_string(), "chk_001") << c.what;
  }
  // The exact text also fixes the order of the keys, and shows that a check without a run is null
  // and not green.
  EXPECT_EQ(json::write(required_check("lint", std::nullopt)), R"({"id":"lint","last":null,"green":false})");

  v2_tasks::Verdict v{"approve", std::nullopt, std::nullopt, std::nullopt, "ui", "2027-01-01"};
  EXPECT_EQ(verdict_text("agent", std::nullopt), "agent \u2014");
  EXPECT_EQ(verdict_text("human", v), "human approve (ui)");
  v.reviewer = "ana";
  v.evidence = "log.txt";
  EXPECT_EQ(verdict_text("human", v), "human approve (ui, reviewer: ana) \u2014 log.txt");
}

}  // namespace
}  // namespace rez::review_pack

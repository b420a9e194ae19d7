/*
 * Checks the loading of a rules folder and the state given to each rule, against real files in a
 * temporary directory. The first two tests cover which files count, the limits on number and size,
 * links, and the cache that hands back the same list for an unchanged folder. The last one parses
 * rules from strings and walks them through trust, then through strikes. Strikes live in
 * process-wide state, so the calls at its end depend on their order.
 */
#include "ai/project_rules/folder.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/testing/testing.hpp"

namespace rez::project_rules {
namespace {

namespace fs = std::filesystem;

const char* kRule = "---\npattern: rm\n---\nDo not.\n";

// The file names in list order, so one comparison checks both the order and that nothing is
// missing.
std::string names(const Rules& rules) {
  std::string out;
  for (const auto& r : *rules) out += (out.empty() ? "" : " ") + r.file;
  return out;
}

TEST(ProjectRuleFolder, LimitsLinksAndWhatIsNotARule) {
  testing::TempDir t;
  const fs::path dir = t.path() / ".rez/rules";
  EXPECT_TRUE(load(t.path())->empty()) << "no folder";
  fs::create_directories(dir);
  for (int i = 0; i < 502; ++i) {
    char name[32];
    // Zero padding makes name order equal to number order, so index 500 is surely r500.md.
    std::snprintf(name, sizeof name, "r%03d.md", i);
    testing::write_file(dir / name, kRule);
  }
  // Neither of these two counts as a rule: the ending must be .md, in lower case.
  testing::write_file(dir / "NOTES.txt", kRule);
  testing::write_file(dir / "RULE.MD", kRule);
  const Rules rules = load(t.path());
  ASSERT_EQ(rules->size(), 502u);
  EXPECT_FALSE((*rules)[499].over_limit);
  EXPECT_FALSE((*rules)[499].error);
  // Files past the limit stay in the list, so they can be shown with a reason, but their text is
  // not parsed: no conditions and no message.
  for (std::size_t i : {500u, 501u}) {
    const ProjectRule& r = (*rules)[i];
    EXPECT_TRUE(r.over_limit);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.conditions.empty() && r.message.empty());
    EXPECT_EQ(rule_state(r, {}).why.value_or(""), "only the first 500 files of the folder are read, by name");
  }
  EXPECT_EQ(rules->at(501).file, "r501.md");
}

TEST(ProjectRuleFolder, SizesLinksAndTheCache) {
  testing::TempDir t;
  const fs::path dir = t.path() / ".rez/rules";
  fs::create_directories(dir);
  const std::string head = "---\npattern: a\n---\n";
  // Exactly at the limit, 16,384 bytes with the head included. The next file is one byte longer
  // and must be refused.
  testing::write_file(dir / "a.md", head + std::string(kRuleBytesMax - head.size(), 'm'));
  testing::write_file(dir / "b.md", head + std::string(kRuleBytesMax - head.size() + 1, 'm'));
  testing::write_file(t.path() / "elsewhere.md", kRule);
  fs::create_symlink(t.path() / "elsewhere.md", dir / "c.md");
  // A pipe passes the link and size checks, so it is the read itself that has to turn it down.
  ASSERT_EQ(::mkfifo((dir / "d.md").c_str(), 0600), 0);  // never blocks the load
  const Rules rules = load(t.path());
  EXPECT_EQ(names(rules), "a.md b.md c.md d.md");
  // The streamed part is evaluated only when the check fails, which is when there is an error to
  // dereference.
  EXPECT_FALSE((*rules)[0].error) << *(*rules)[0].error;
  EXPECT_EQ((*rules)[1].error.value_or(""), "the file is 16385 bytes; a rule may be 16384 at most");
  EXPECT_EQ((*rules)[2].error.value_or(""), "this is a symbolic link; a rule must be a file of the folder");
  EXPECT_EQ((*rules)[3].error.value_or("").rfind("could not read the file: ", 0), 0u);
  EXPECT_EQ(rule_state((*rules)[2], {}).state, "invalid");

  // Unchanged: the same list, no file read. A touched file: read again.
  EXPECT_EQ(load(t.path()).get(), rules.get());
  testing::write_file(dir / "a.md", kRule);
  // A fixed time long past makes the listing differ however coarse the file system's clock is.
  struct timeval times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimes((dir / "a.md").c_str(), times), 0);
  const Rules again = load(t.path());
  EXPECT_NE(again.get(), rules.get());
  EXPECT_EQ((*again)[0].message, "Do not.");
  // With the folder gone the listing is empty, and the cached rules must not be served in its
  // place.
  fs::remove_all(dir);
  EXPECT_TRUE(load(t.path())->empty());
}

TEST(ProjectRuleFolder, TrustDecidesWhetherARuleRuns) {
  const ProjectRule rule = parse_rule("no-rm.md", kRule);
  ProjectRule blocking = parse_rule("b.md", "---\naction: block\npattern: rm\n---\nNo.\n");
  project::guards::Settings trusted;
  trusted.rules_trusted = {{"no-rm.md", rule.hash}, {"b.md", blocking.hash}};
  project::guards::Settings changed;
  changed.rules_trusted = {{"no-rm.md", std::string(64, '0')}};
  ProjectRule tracked = rule;
  tracked.tracked = true;
  // Its own hash is trusted further down, so the disabled state is shown to win over trust.
  ProjectRule off = parse_rule("no-rm.md", "---\nenabled: no\npattern: rm\n---\nDo not.\n");
  // Both disabled and broken: the error has to be reported first.
  ProjectRule broken_off = parse_rule("no-rm.md", "---\nenabled: no\nevent: x\npattern: rm\n---\nDo not.\n");
  project::guards::Settings off_trusted;
  off_trusted.rules_trusted = {{"no-rm.md", off.hash}};
  struct Case {
    const ProjectRule* rule;
    const project::guards::Settings* settings;
    const char* state;
    const char* why;
  };
  const project::guards::Settings none;
  const Case cases[] = {
      {&rule, &trusted, "on", ""},
      {&rule, &changed, "needs-trust", "this file changed since you trusted it: read it and trust it again"},
      {&tracked, &none, "needs-trust", "this file came from git: it stays off until you read it and trust it"},
      {&rule, &none, "needs-trust", "new here: it stays off until you read it and trust it, since anything can write this folder"},
      {&off, &off_trusted, "disabled", "the file says `enabled: false`"},
      {&broken_off, &none, "invalid", "`x` is not an event; use bash, file, prompt, stop or all"},
  };
  for (const auto& c : cases) {
    const RuleState s = rule_state(*c.rule, *c.settings);
    EXPECT_EQ(s.state, c.state) << c.rule->file;
    EXPECT_EQ(s.why.value_or(""), c.why) << c.rule->file;
  }

  // Three slow evaluations in a row rest a warning rule for ten minutes from
  // the last; a blocking rule never rests; a strike after a rest starts over.
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  EXPECT_EQ(record_strike(rule.hash, t0), 1);
  EXPECT_EQ(record_strike(rule.hash, t0 + seconds(100)), 2);
  EXPECT_FALSE(resting(rule.hash, t0 + seconds(100)));
  EXPECT_EQ(record_strike(rule.hash, t0 + seconds(200)), 3);
  // The last strike was at 200 seconds and the rest lasts 600, so it covers 799 and is over at
  // exactly 800.
  EXPECT_TRUE(resting(rule.hash, t0 + seconds(799)));
  EXPECT_FALSE(resting(rule.hash, t0 + seconds(800)));
  EXPECT_EQ(rule_state(rule, trusted).state, "slow");
  EXPECT_EQ(rule_state(rule, trusted).why.value_or(""),
            "its pattern took over 25 ms on 3 events in a row, so this warning rests for 10 minutes");
  // Enough strikes to rest a warning rule, yet rule_state does not look at them for a rule that
  // blocks.
  for (int i = 0; i < 3; ++i) (void)record_strike(blocking.hash);
  EXPECT_EQ(rule_state(blocking, trusted).state, "on");
  // This comes 700 seconds after the last strike, longer than the rest, so counting begins again
  // at 1.
  EXPECT_EQ(record_strike(rule.hash, t0 + seconds(900)), 1);
  clear_strikes(rule.hash);
  EXPECT_EQ(rule_state(rule, trusted).state, "on");
}

}  // namespace
}  // namespace rez::project_rules

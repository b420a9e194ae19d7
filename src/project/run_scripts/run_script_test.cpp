// Shell quoting through a real bash, and the production test of a command line.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/run_scripts/discover.hpp"
#include "project/run_scripts/run_script.hpp"

namespace rez::run_scripts {
namespace {

TEST(RunScripts, QuotedWordsReachTheProgramUnchanged) {
  // Each word but the first holds something the shell would act on or lose without quotes: the
  // empty word would vanish, "two words" would split in two, and `$(touch x)` would run.
  const std::vector<std::string> words{"plain", "", "two words", "$(touch x)", "it's", "`id`", "a;b|c&d", "--name={name}",
                                       "tab\there", "\\back"};
  testing::TempDir d;
  // `printf` repeats its format for each argument, so every word lands on a line of its own and a
  // lost or split word changes the output. The `cd` makes sure that a file `x` would turn up where
  // the test looks for it.
  const auto ran = testing::run_shell("cd '" + d.path().string() + "' && printf '%s\\n' " + shell_join(words));
  ASSERT_EQ(ran.code, 0) << ran.err;
  std::string expected;
  for (const auto& w : words) expected += w + "\n";
  EXPECT_EQ(ran.out, expected);
  EXPECT_FALSE(std::filesystem::exists(d / "x")) << "a command substitution stays text";
  EXPECT_EQ(shell_quote("npx"), "npx");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds `\'` and
  // opens again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(RunScripts, ProductionCommands) {
  // The word has to stand alone: "deployer" and "predeploy" do not match, while an ideographic
  // space (U+3000) separates words like a plain one.
  for (const char* yes : {"npm run deploy", "pnpm release:prod", "./scripts/publish.sh", "make\u3000deploy"})
    EXPECT_TRUE(is_production_command(yes)) << yes;
  for (const char* no : {"npm run build", "deployer", "npm run predeploy", ""})
    EXPECT_FALSE(is_production_command(no)) << no;
}

// Run-file entries by their authored id (what the stack flows write), and
// by the older `name`.
TEST(RunScripts, RunFileEntriesAreFoundByTheirId) {
  testing::TempDir d;
  testing::write_file(d / ".rez/run.json",
                      R"({"scripts":[{"id":"web","argv":["npm","run","dev"]},{"name":"old","command":"echo hi"},)"
                      R"({"id":"  ","argv":["x"]}]})");
  const auto found = discover(d.path());
  const RunScript* web = nullptr;
  const RunScript* old = nullptr;
  for (const auto& s : found) {
    if (s.id == "custom:.:web") web = &s;
    if (s.id == "custom:.:old") old = &s;
  }
  ASSERT_TRUE(web);
  EXPECT_EQ(web->argv, (std::vector<std::string>{"npm", "run", "dev"}));
  EXPECT_EQ(web->command, "npm run dev");
  EXPECT_EQ(name_of_id(web->id), "web");
  ASSERT_TRUE(old);
  // An entry with a `command` text instead of a list is run through the shell.
  EXPECT_EQ(old->argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
  EXPECT_EQ(found.size(), 2u) << "a blank id is no entry";
}

}  // namespace
}  // namespace rez::run_scripts

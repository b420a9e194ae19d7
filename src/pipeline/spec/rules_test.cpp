/*
 * Checks validate, valid_branch_name, stage_enabled and stage_rank. The main table takes a
 * document that passes, makes one change to it and compares the first refusal with the expected
 * sentence, so it also fixes which rule speaks first when two are broken. Branch names are judged
 * against the installed git and not against a list of answers, so that test needs git and a shell
 * on the machine. Each case builds its own document, and none depends on another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing/testing.hpp"
#include "pipeline/spec/spec.hpp"

namespace rez::pipeline_spec {
namespace {

using namespace rez::pipeline;

// The app name is empty by default and has to be set for the document to pass. All stages and
// channels are off, so a case switches on just what its rule is about.
PipelineSpec base() {
  PipelineSpec s;
  s.app = "shop";
  return s;
}

// Each change of a valid document and the sentence it is refused with
// (empty: it passes).
TEST(PipelineRules, EachBrokenRuleHasItsSentence) {
  struct Case {
    std::string what;
    // Works on the case's own copy of the plain document.
    std::function<void(PipelineSpec&)> change;
    std::string sentence;
  };
  // Several cases come in pairs around a limit, such as 40 lines that pass and 41 that do not.
  // Others fix the order or reach of a rule: 21 bad globs are refused for their number before
  // their form, artifacts on the tests stage are refused although it is off, and an R2 channel
  // that is off may hold anything. The length of a line is counted in bytes, and a tab is the one
  // control character shown to pass. Some literals are split after a hex escape, because a
  // following b would be read as another hex digit.
  const Case cases[] = {
      {"the plain document", [](PipelineSpec&) {}, ""},
      {"version 2", [](PipelineSpec& s) { s.version = 2; }, ".rez/pipeline.yaml: version 2 is not supported (this is 1)"},
      {"working folder out", [](PipelineSpec& s) { s.stages.build.working_directory = "a/../../x"; },
       "stages.build.working-directory: 'a/../../x' must be a folder inside the repository, relative to its root"},
      {"working folder blank", [](PipelineSpec& s) { s.stages.checks.working_directory = "  "; },
       "stages.checks.working-directory: '  ' must be a folder inside the repository, relative to its root"},
      {"release folder not examined", [](PipelineSpec& s) { s.stages.release.working_directory = "/abs"; }, ""},
      {"app id of an app", [](PipelineSpec& s) { s.apps.push_back({"Web", "web", {}, {}, {}}); },
       "apps: 'Web' must be 1 to 32 characters of a-z, 0-9 and '-', starting with a letter — it names the jobs (checks-Web)"},
      {"app folder", [](PipelineSpec& s) { s.apps.push_back({"web", "/web", {}, {}, {}}); },
       "apps.web.folder: '/web' must be a folder inside the repository, relative to its root"},
      {"upper-case app", [](PipelineSpec& s) { s.app = "Shop"; },
       "app 'Shop' must be 1 to 32 characters of a-z, 0-9 and '-', starting with a letter — it is the tag prefix (Shop-v1.2.3) and the package name"},
      {"app ending in -", [](PipelineSpec& s) { s.app = "shop-"; }, "app 'shop-' must be"},
      {"app of 33", [](PipelineSpec& s) { s.app = std::string(33, 'a'); }, "app '" + std::string(33, 'a') + "' must be 1 to 32"},
      {"one-letter app", [](PipelineSpec& s) { s.app = "a"; }, ""},
      {"branch", [](PipelineSpec& s) { s.branch = "feature..x"; }, "branch 'feature..x' is not a valid git branch name"},
      {"41 check lines", [](PipelineSpec& s) { s.stages.checks.run.assign(41, "pnpm lint"); }, "checks: 41 lines, at most 40"},
      {"40 check lines", [](PipelineSpec& s) { s.stages.checks.run.assign(40, "pnpm lint"); }, ""},
      {"blank line", [](PipelineSpec& s) { s.stages.release.run = {"   "}; },
       "release: each line is one non-empty command of at most 1000 characters, with no line breaks or control characters"},
      {"line break", [](PipelineSpec& s) { s.stages.checks.run = {"a\nb"}; }, "checks: each line is one non-empty command"},
      {"C1 control", [](PipelineSpec& s) { s.stages.checks.run = {"a\xc2\x85" "b"}; }, "checks: each line"},
      {"line separator", [](PipelineSpec& s) { s.stages.checks.run = {"a\xe2\x80\xa8" "b"}; }, "checks: each line"},
      {"1001 bytes", [](PipelineSpec& s) { s.stages.checks.run = {std::string(1001, 'x')}; }, "checks: each line"},
      {"a tab and a non-ASCII letter pass", [](PipelineSpec& s) { s.stages.checks.run = {"echo\tcaf\xc3\xa9"}; }, ""},
      {"artifacts on tests, off", [](PipelineSpec& s) { s.stages.tests.artifacts = {"dist/*"}; },
       "stage 'tests' lists artifacts — only the build stage leaves files for a release"},
      {"runs-on", [](PipelineSpec& s) { s.stages.publish.runs_on = "my runner"; },
       "stage 'publish': runs-on 'my runner' is not a runner label (letters, digits, '-', '_', '.', ':')"},
      {"checklist", [](PipelineSpec& s) { s.stages.manual_test.checklist = {""}; }, "manual-test checklist: each line"},
      {"21 globs, the first bad", [](PipelineSpec& s) { s.stages.build.artifacts.assign(21, "/x"); },
       "build lists 21 artifact globs, at most 20"},
      {"absolute glob", [](PipelineSpec& s) { s.stages.build.artifacts = {"/dist/*"}; },
       "artifact glob '/dist/*' must be a relative path (no '..', no leading '/') of letters, digits and . _ - / * ? @ +"},
      {"glob with ..", [](PipelineSpec& s) { s.stages.build.artifacts = {"dist/../../etc"}; }, "artifact glob 'dist/../../etc'"},
      {"tests without build", [](PipelineSpec& s) { s.stages.tests.enabled = true; },
       "stage 'tests' is on but the build stage is off — there is nothing to test"},
      {"release without build", [](PipelineSpec& s) { s.stages.release.enabled = true; },
       "stage 'release' is on but the build stage is off — there is nothing to carry"},
      {"publish without release", [](PipelineSpec& s) { s.stages.publish.enabled = true; },
       "stage 'publish' is on but the release stage is off — there is no release to publish"},
      {"manual test first", [](PipelineSpec& s) {
         // Both manual-test and publish lack the release stage here. The expected sentence is the
         // manual test's, so that rule has to be checked before the one for publish.
         s.stages.build.enabled = s.stages.manual_test.enabled = s.stages.publish.enabled = true;
       },
       "stage 'manual-test' is on but the release stage is off — a passed test resumes the release run, and there is none"},
      {"versioning upper-case extension", [](PipelineSpec& s) { s.versioning.also = {{"package.JSON", "version"}}; },
       "versioning file 'package.JSON' must be a .json or .toml file"},
      {"versioning star", [](PipelineSpec& s) { s.versioning.source = VersionRef{"*.json", "version"}; },
       "versioning file '*.json' must be a relative path of a JSON or TOML file"},
      {"versioning key", [](PipelineSpec& s) { s.versioning.version_code = {{"tauri.conf.json", "a..b"}}; },
       "versioning key 'a..b' must be a dotted path such as package.version"},
      {"r2 off holds anything", [](PipelineSpec& s) { s.channels.r2 = {false, "B", "../x", "ftp://"}; }, ""},
      {"r2 bucket", [](PipelineSpec& s) { s.channels.r2 = {true, "-b-", "", ""}; },
       "channel r2 is on but `bucket` is not a bucket name (3 to 63 characters of a-z, 0-9 and '-')"},
      {"r2 http:// alone", [](PipelineSpec& s) { s.channels.r2 = {true, "bucket", "", "http://"}; }, ""},
      {"r2 scheme", [](PipelineSpec& s) { s.channels.r2 = {true, "bucket", "", "ftp://x"}; },
       "channel r2: base_url must start with https:// (or http:// for a local mirror)"},
      {"r2 prefix", [](PipelineSpec& s) { s.channels.r2 = {true, "bucket", "apps/../x", ""}; },
       "channel r2: prefix may hold letters, digits and . _ - / only, with no '..'"},
      {"github repo", [](PipelineSpec& s) { s.channels.github = {true, "owner/name/x"}; },
       "channel github is on but `repo` is not owner/name"},
      {"github repo ok", [](PipelineSpec& s) { s.channels.github = {true, "owner/name.js"}; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so an earlier change cannot cause a later refusal.
    PipelineSpec s = base();
    c.change(s);
    const auto bad = validate(s);
    // An empty sentence means that validate must return nothing; if it does return something, that
    // text is printed to show which rule objected.
    if (c.sentence.empty()) {
      EXPECT_FALSE(bad) << c.what << ": " << bad.value_or("");
    } else {
      ASSERT_TRUE(bad) << c.what;
      // Only the start is compared, so a case may give the first words of a long sentence, as
      // "checks: each line" does.
      EXPECT_EQ(bad->rfind(c.sentence, 0), 0u) << c.what << "\n→ " << *bad;
    }
  }
}

// The branch rule against git's own check of the same names.
TEST(PipelineRules, BranchNamesAsGitJudgesThem) {
  // The names cover ordinary ones, then a leading dash, double dots, characters git reserves,
  // misplaced slashes and dots, the .lock ending inside and at the end of a path, and "@{". A lone
  // @ inside a name and a non-ASCII letter are here too, as names that look doubtful. None may
  // contain a single quote, because each is put between single quotes in the shell command below.
  const std::string names[] = {"main", "release/1.2", "feat-x", "a.b", "x/y/z", "-x", "a..b", "a b", "a~1", "a^", "a:b",
                               "a?", "a*", "a[b", "a\\b", "/a", "a/", "a//b", ".a", "a/.b", "a.lock", "a/b.lock/c",
                               "a.", "a@{b", "a@b", "caf\xc3\xa9", "a\tb"};
  // Outside any repository, so that git has no current branch to put in.
  testing::TempDir away;
  for (const std::string& n : names) {
    // git answers by its exit code, where 0 means a valid name, and its output is thrown away. The
    // change of folder is joined with &&, so git runs only if the folder could be entered.
    const auto ran =
        testing::run_shell("cd '" + away.path().string() + "' && git check-ref-format --branch '" + n + "' >/dev/null 2>&1");
    EXPECT_EQ(valid_branch_name(n), ran.code == 0) << n;
  }
  // This name and the two below are asserted directly, without asking git.
  EXPECT_FALSE(valid_branch_name(""));
  // "@" alone names HEAD to git's command line; neither is a branch.
  EXPECT_FALSE(valid_branch_name("HEAD"));
  EXPECT_FALSE(valid_branch_name("@"));
}

// The switches are read as they stand, without validate, so publish may be on here while release
// is off.
TEST(PipelineRules, StageSwitchesById) {
  PipelineSpec s = base();
  s.stages.manual_test.enabled = true;
  s.stages.publish.enabled = true;
  EXPECT_TRUE(stage_enabled(s, "manual-test"));
  EXPECT_TRUE(stage_enabled(s, "publish"));
  EXPECT_FALSE(stage_enabled(s, "build"));
  // Ids are spelled as in the file, with a hyphen. The field's own name with an underscore is an
  // unknown id and reads as off, although the manual test is on.
  EXPECT_FALSE(stage_enabled(s, "manual_test"));
  // The rank is the stage's place in kStageTable counted from zero, so the six stages run from 0
  // for checks to 5 for publish.
  EXPECT_EQ(stage_rank("checks"), 0);
  EXPECT_EQ(stage_rank("manual-test"), 3);
  EXPECT_EQ(stage_rank("publish"), 5);
  // An unknown id has no rank at all, which keeps it apart from rank 0.
  EXPECT_EQ(stage_rank("deploy"), std::nullopt);
}

}  // namespace
}  // namespace rez::pipeline_spec

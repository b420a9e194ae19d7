// The pre-check on real sh scripts of a real run file.
#include "automations/precheck/precheck.hpp"

#include <gtest/gtest.h>

#include "automations/script_action/script.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::precheck {
namespace {

// Runs pre-checks in a temporary checkout and compares the outcome's flag, sentence and kept lines
// with what is expected. The first test drives `run` through a table of scripts declared in a real
// run file; the second replaces the check hooks with fakes that hand out small shell scripts and
// record the exit codes they get back. Those hooks are installed through a free function and
// outlive the call, so the second test has to put empty ones back when it is done.
TEST(Precheck, PassesFailsAndRefuses) {
  testing::TempDir dir;
  // Each script forces one ending: `lines` prints 30 lines, more than the 20 that are kept; `slow`
  // sleeps far past the 1 s limit used below; `ship` would exit 0 if it ran, so its refusal can
  // only come from `guarded`.
  testing::write_file(dir / ".rez/run.json",
                      R"({"scripts":[{"id":"ok","command":"echo fine"},)"
                      R"({"id":"lines","command":"for i in $(seq 1 30); do echo line$i; done; exit 1"},)"
                      R"({"id":"slow","command":"sleep 341"},)"
                      R"({"id":"ship","argv":["true"],"guarded":true}]})");
  struct Case {
    std::optional<std::string> project;
    std::string spec;
    bool passed;
    std::string message;
    std::size_t lines;
  } cases[] = {
      {"p1", R"({"script":"custom:.:ok"})", true, "", 0},
      {"p1", R"({"script":"custom:.:lines"})", false, "the pre-check script custom:.:lines exited 1", 20},
      {std::nullopt, R"({"script":"custom:.:ok"})", false,
       "a pre-check runs in a project's checkout, and this automation belongs to no project; give it a project or "
       "take the pre-check off",
       0},
      {"p1", R"({})", false, "a pre-check names a script or a check", 0},
      {"p1", R"({"script":"custom:.:ship"})", false,
       "the pre-check script custom:.:ship is a guarded production step; only a person starts it", 0},
      {"p1", R"({"script":"custom:.:slow"})", false,
       "the pre-check script custom:.:slow did not finish within 1 s and was stopped", 0},
  };
  for (const auto& c : cases) {
    // The checkout is passed even in the case without a project, so that refusal rests on the
    // missing project alone.
    const Outcome o = run(c.project, dir.path(), *json::parse(c.spec), std::chrono::seconds(1));
    EXPECT_EQ(o.passed, c.passed) << c.spec;
    EXPECT_EQ(o.message, c.message) << c.spec;
    EXPECT_EQ(o.lines.size(), c.lines) << c.spec;
    // The cut keeps the head of the output: of line1 to line30, line1 to line20 stay.
    if (c.lines) EXPECT_EQ(o.lines.front(), "line1");
  }
}

// A declared check goes through the checks' hooks: run, then closed with
// its exit code; one the hooks refuse skips the run with their sentence.
TEST(Precheck, ADeclaredCheckIsRunAsACheckRun) {
  testing::TempDir dir;
  std::vector<std::optional<int>> closed;
  script_action::CheckHooks hooks;
  // The check's name picks the ending: `gone` fails before there is a script, `red` prints a line
  // and exits 2, and other names print a line and exit 0.
  hooks.begin = [](const std::filesystem::path&, std::string_view, const std::filesystem::path& repo,
                   std::string_view check) -> Result<script_action::CheckBegun> {
    if (check == "gone") return fail("no check 'gone' in this project's process");
    run_scripts::RunScript s;
    s.id = "custom:.:t";
    s.argv = {"sh", "-c", check == "red" ? "echo no; exit 2" : "echo yes"};
    s.cwd = repo.string();
    return script_action::CheckBegun{"chk_001", std::move(s)};
  };
  hooks.finish = [&](const std::filesystem::path&, std::string_view, std::string_view, const std::vector<std::string>&,
                     std::optional<int> code, std::uint64_t) { closed.push_back(code); };
  script_action::set_check_hooks(hooks);
  EXPECT_TRUE(run("p1", dir.path(), *json::parse(R"({"check":"green"})"), std::chrono::seconds(5), dir.path()).passed);
  const Outcome red = run("p1", dir.path(), *json::parse(R"({"check":"red"})"), std::chrono::seconds(5), dir.path());
  EXPECT_FALSE(red.passed);
  EXPECT_EQ(red.message, "the pre-check check red exited 2");
  EXPECT_EQ(red.lines, (std::vector<std::string>{"no"}));
  const Outcome gone = run("p1", dir.path(), *json::parse(R"({"check":"gone"})"), std::chrono::seconds(5), dir.path());
  EXPECT_EQ(gone.message, "the pre-check check gone cannot run: no check 'gone' in this project's process");
  // Two entries for three runs: a check whose `begin` failed is never passed to `finish`.
  EXPECT_EQ(closed, (std::vector<std::optional<int>>{0, 2}));
  // `finish` holds a reference to the local `closed`, so it must not stay installed after this
  // test returns.
  script_action::set_check_hooks({});
}

}  // namespace
}  // namespace rez::precheck

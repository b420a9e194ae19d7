/*
 * Runs real shell scripts in a temporary folder to check script lookup, captured output, the busy
 * rule and the time limit. The parts share the key p1/lint, so their order and the timing of the
 * background thread matter.
 */
#include "planning/process_doc/checks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace pc = rez::process_checks;

TEST(ProcessChecks, TheDeclaredScriptRunsInTheFolderAndASecondRunOfItIsBusy) {
  const auto process = *rez::json::parse(R"({"checks":{"lint":{"script":"pwd; echo two; exit 3"},"empty":{}}})");
  EXPECT_EQ(pc::check_script(process, "lint").value(), "pwd; echo two; exit 3");
  EXPECT_EQ(pc::check_script(process, "nope").error().message,
            "the project's process declares no check 'nope' (it declares: lint, empty)");
  EXPECT_EQ(pc::check_script(process, "empty").error().message,
            "check 'empty' of the project's process names no script");
  rez::testing::TempDir d;
  auto ran = pc::run_check("p1", "lint", "pwd; echo two; exit 3", d.path());
  ASSERT_TRUE(ran) << ran.error().message;
  // A script that exits non-zero is still a successful run; the code is reported, not turned into
  // an error.
  EXPECT_EQ(ran->exit_code, 3);
  // The temporary path may pass through a symbolic link, so it is resolved before being compared
  // with what pwd prints.
  EXPECT_EQ(ran->lines, (std::vector<std::string>{std::filesystem::canonical(d.path()).string(), "two"}));
  EXPECT_TRUE(ran->run_id.starts_with("chk_"));
  // While one runs, the same check of the same project is busy; another project's is not.
  std::thread slow([&] { (void)pc::run_check("p1", "lint", "sleep 1", d.path()); });
  // Long enough for the thread to reserve its key, and well within the one second its script
  // sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto busy = pc::run_check("p1", "lint", "true", d.path());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message.starts_with("busy: check 'lint' is already running as chk_"))
      << busy.error().message;
  EXPECT_TRUE(pc::run_check("p2", "lint", "true", d.path()));
  // The next run uses the same key and would be refused as busy if this one had not ended.
  slow.join();
  // A run cut by its limit has no exit code.
  auto cut = pc::run_check("p1", "lint", "sleep 5", d.path(), std::chrono::seconds(1));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->exit_code);
}

}  // namespace

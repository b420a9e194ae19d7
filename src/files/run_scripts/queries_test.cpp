// The worktree query of the project routes as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "files/run_scripts/queries.hpp"

namespace rez::run_scripts {
namespace {

TEST(RunScriptsQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ProjectWorktreeQuery>("ProjectWorktreeQuery");
  EXPECT_GE(cases.run("src/files/run_scripts/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::run_scripts

// The git hooks report's query read from query strings.
#include <gtest/gtest.h>

#include "automations/git_hooks/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::git_hooks {
namespace {

TEST(GitHookQueries, Cases) {
  testing::RecordCases cases;
  cases.add<GitHooksQuery>("GitHooksQuery");
  EXPECT_GE(cases.run("src/automations/git_hooks/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::git_hooks

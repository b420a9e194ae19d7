// The bodies of a project's working-tree writes as the routes read them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "repo/repofs/bodies.hpp"

namespace rez::repofs {
namespace {

TEST(RepoFsBodies, Cases) {
  testing::RecordCases cases;
  cases.add<RepoFileWriteBody>("RepoFileWriteBody");
  cases.add<RepoCopyBody>("RepoCopyBody");
  cases.add<RepoCreateBody>("RepoCreateBody");
  cases.add<RepoTrashBody>("RepoTrashBody");
  cases.add<RepoBlobWriteBody>("RepoBlobWriteBody");
  cases.add<RepoRenameBody>("RepoRenameBody");
  EXPECT_GE(cases.run("src/repo/repofs/testdata/bodies.txt"), 9);
}

}  // namespace
}  // namespace rez::repofs

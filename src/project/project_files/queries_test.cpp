// An upload's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "project/project_files/queries.hpp"

namespace rez::project_files {
namespace {

TEST(ProjectFilesQueries, Cases) {
  testing::RecordCases cases;
  cases.add<UploadQuery>("UploadQuery");
  EXPECT_GE(cases.run("src/project/project_files/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::project_files

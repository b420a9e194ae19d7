// An upload's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "files/files_tab/queries.hpp"

namespace rez::files_tab {
namespace {

TEST(FilesTabQueries, Cases) {
  testing::RecordCases cases;
  cases.add<UploadQuery>("UploadQuery");
  EXPECT_GE(cases.run("src/files/files_tab/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::files_tab

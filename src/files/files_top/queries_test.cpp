// The Files view's file-read query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "files/files_top/queries.hpp"

namespace rez::files_top {
namespace {

TEST(FilesTopQueries, Cases) {
  testing::RecordCases cases;
  cases.add<BlobQuery>("BlobQuery");
  EXPECT_GE(cases.run("src/files/files_top/testdata/queries.txt"), 6);
}

}  // namespace
}  // namespace rez::files_top

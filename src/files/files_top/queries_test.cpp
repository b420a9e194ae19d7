// The Files view's file-read query and its request bodies as the router
// and the body reader decode them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "files/files_top/bodies.hpp"
#include "files/files_top/queries.hpp"

namespace rez::files_top {
namespace {

TEST(FilesTopQueries, Cases) {
  testing::RecordCases cases;
  cases.add<BlobQuery>("BlobQuery");
  cases.add<TopBody>("TopBody");
  cases.add<CreateBody>("CreateBody");
  cases.add<FromTo>("FromTo");
  cases.add<TrashBody>("TrashBody");
  cases.add<FileWriteBody>("FileWriteBody");
  EXPECT_GE(cases.run("src/files/files_top/testdata/queries.txt"), 18);
}

}  // namespace
}  // namespace rez::files_top

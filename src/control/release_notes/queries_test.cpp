// The release notes' query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "control/release_notes/queries.hpp"

namespace rez::release_notes {
namespace {

TEST(ReleaseNotesQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ReleaseNotesQuery>("ReleaseNotesQuery");
  EXPECT_GE(cases.run("src/control/release_notes/testdata/queries.txt"), 5);
}

}  // namespace
}  // namespace rez::release_notes

// The desktop removal's query read from query strings.
#include <gtest/gtest.h>

#include "control/daemon/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::daemon {
namespace {

TEST(DesktopQueries, Cases) {
  testing::RecordCases cases;
  cases.add<DesktopQuery>("DesktopQuery");
  EXPECT_GE(cases.run("src/control/daemon/testdata/queries.txt"), 7);
}

}  // namespace
}  // namespace rez::daemon

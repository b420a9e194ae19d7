// The status of automatic capture on the real kivd.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using rez::kivd_fixture::Served;

// Asks a served instance for the capture status before and after creating a project. Whole bodies
// are compared, so field order counts too. The new project shows recall and retain off, the
// fallback bank "rez-p1", zero counts and null times, because nothing has been timed yet.
TEST(DodezidovHooksKivd, AutoStatusOfTheWorkspaceAndOfAProject) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  auto all = s.call("GET", "/api/dodezidov/auto/status");
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(all.body, R"({"globalAutoCaptureEnabled":true,"recallMinScore":0.03,"telemetry":{}})");
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto one = s.call("GET", "/api/dodezidov/auto/status?projectId=p1");
  EXPECT_EQ(one.body,
            R"({"globalAutoCaptureEnabled":true,"recallMinScore":0.03,"projectId":"p1",)"
            R"("memoryAuto":{"recall":false,"retain":false},"bank":"rez-p1","telemetry":{"recallCalls":0,)"
            R"("recallAvgMs":0,"recallLastAt":null,"retainCalls":0,"retainAvgMs":0,"retainLastAt":null}})");
}

}  // namespace

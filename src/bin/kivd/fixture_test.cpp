#include "fixture.hpp"

#include <gtest/gtest.h>

using namespace rez::kivd_fixture;

// The fixture's own round trip: the program starts healthy on port 0, the
// token is its credential, and a Ctrl-C stops it cleanly (checked as the
// value goes).
TEST(KivdFixture, StartsHealthyAnswersWithTheTokenAndStopsCleanly) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  EXPECT_EQ(svc.call("GET", "/api/config").status, 200u);
  auto bare = get(svc.port, "/api/config");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401u);
  EXPECT_EQ(bare->header("Content-Type"), "application/json");
  auto bad = svc.call("POST", "/api/config/groups", "{not json");
  EXPECT_EQ(bad.status, 400u) << bad.body;
}

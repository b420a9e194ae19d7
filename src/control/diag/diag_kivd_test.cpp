// The memory diagnostics and the build slot on the real program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;

// Starts the service with its own settings and compares whole bodies, so an added, missing or
// reordered field fails the test too.
TEST(DiagOnKivd, ReportsMemoryAndTheBuildSlot) {
  rez::testing::TempDir t;
  const std::string heavy = (t.path() / "heavy").string();
  // The spaces around the 2 are deliberate: the report has to show arenaMax as the plain number 2.
  kf::Served s(
      {{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}, {"MALLOC_ARENA_MAX", " 2 "}, {"HEAVY_DIR", heavy}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Left without its closing brace so that the trim answer can add a field to the same text.
  const std::string report = R"({"allocator":"system","arenaMax":2,"process":{},"malloc":null)";
  auto memory = s.call("GET", "/api/diag/memory");
  EXPECT_EQ(memory.status, 200u);
  EXPECT_EQ(memory.body, report + "}");
  auto trim = s.call("POST", "/api/diag/malloc-trim");
  EXPECT_EQ(trim.status, 200u);
  EXPECT_EQ(trim.body, report + R"(,"trimmed":false})");
  // Asking twice shows that a refused request does not change the answer to the next one.
  for (int i = 0; i < 2; ++i) {
    auto profile = s.call("POST", "/api/diag/heap-profile");
    EXPECT_EQ(profile.status, 501u);
    EXPECT_EQ(kf::str(profile.json(), "error").rfind("this build has no heap profiler (", 0), 0u) << profile.body;
  }

  auto slot = s.call("GET", "/api/build-slot");
  EXPECT_EQ(slot.status, 200u);
  EXPECT_EQ(slot.body, R"({"dir":")" + heavy + R"(","holder":null,"queue":[],"queueLength":0,"busy":false})");
  // A holder whose process runs: this test's own.
  rez::testing::write_file(t.path() / "heavy" / "holder",
                           "pid=" + std::to_string(getpid()) + "\nstate=running\ncmd=make TOKEN=abc all\n");
  const auto held = s.call("GET", "/api/build-slot").json();
  EXPECT_TRUE(held.find("busy")->as_bool());
  // The token's value is masked while the rest of the command stays readable.
  EXPECT_EQ(kf::str(*held.find("holder"), "cmd"), "make TOKEN=… all");
}

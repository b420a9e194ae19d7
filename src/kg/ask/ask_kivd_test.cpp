// POST /api/projects/:id/kg/ask on the real kivd with a fake agent program:
// 202 with the ids, one running job a project, the refusals' statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;

TEST(KgAskKivd, StartsAJobAndRefusesASecondWhileItRuns) {
  rez::testing::TempDir fake;
  rez::testing::write_file(fake / "claude", "#!/bin/sh\ncat > /dev/null\nsleep 2\n"
                                            "printf '{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s\"}'\n");
  ::chmod((fake / "claude").c_str(), 0755);
  const char* path = ::getenv("PATH");
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"PATH", fake.path().string() + ":" + (path ? path : "")}});
  ASSERT_TRUE(s.healthy);
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  struct Case {
    std::string target, body;
    unsigned status;
    std::string error;
  } refused[] = {
      {"/api/projects/p1/kg/ask", R"({"q":"   "})", 400, "the question is empty \u2014 nothing to ask"},
      {"/api/projects/p1/kg/ask", "{}", 400, "the question is empty \u2014 nothing to ask"},
      {"/api/projects/nope/kg/ask", R"({"q":"x"})", 404, "no such project: nope"},
  };
  for (const auto& c : refused) {
    auto r = s.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << c.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error);
  }
  auto first = s.call("POST", "/api/projects/p1/kg/ask", R"({"q":"  where is main?  ","lens":"code"})");
  ASSERT_EQ(first.status, 202u) << first.body;
  std::string keys;
  const auto reply = first.json();
  for (const auto& [k, _] : reply.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "jobId,sessionId,");
  const std::string job = kf::str(first.json(), "jobId");
  EXPECT_EQ(job.size(), 10u);
  auto second = s.call("POST", "/api/projects/p1/kg/ask", R"({"q":"again"})");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(kf::str(second.json(), "error"),
            "ask job " + job + " is already running for this project \u2014 wait for it to finish or poll it");
}

}  // namespace

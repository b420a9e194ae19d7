// The builder code pusher's sweep on the real program: a cloud project
// whose repository holds a commit, nobody signed in, is marked pending with
// the signed-out hint by the next sweep, its record written whole.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;

TEST(CodePushKivd, TheSweepMarksASignedOutCloudProjectPending) {
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"GITHUB_TOKEN", ""}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  ASSERT_TRUE(s.healthy);
  // Checks the starting point: no sign-in and no cloud projects.
  EXPECT_EQ(s.call("GET", "/api/zevireru/cloud-projects").body, R"({"projects":[],"signedIn":false})");
  const auto repo = s.home.dir / "code";
  std::filesystem::create_directories(repo);
  // The project needs a real commit, because a sweep picks up a project by its HEAD.
  kf::git_at(repo, {"init", "-q", "-b", "main"});
  rez::testing::write_file(repo / "a.txt", "a\n");
  kf::git_at(repo, {"add", "-A"});
  kf::git_at(repo, {"commit", "-qm", "one"});
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  // The path goes through the JSON writer so that any character in it is escaped properly.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + rez::json::write(rez::json::Value(repo.string())) + "}").status,
            200u);
  // Only the wish for the cloud is seeded; with no pushed commit on record, the new HEAD counts as
  // unsent.
  const auto file = s.home.root() / "p1" / "repo-sync.json";
  rez::testing::write_file(file, R"({"wantCloud":true})");

  // Sweeps are 30 s apart, so 40 s leaves room for one that starts after the record is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = rez::testing::read_file(file);
    if (text.find("\"pending\": true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Comparing the whole text also fixes the field order and shows that being signed out is no
  // failure: attempts stays 0 and no retry time is set. After a timeout the last text read is what
  // gets compared.
  EXPECT_EQ(text,
            "{\n  \"wantCloud\": true,\n  \"pending\": true,\n  \"state\": \"pending\",\n  \"lastError\": null,\n"
            "  \"hint\": \"Signed out \u2014 this project's code is sent to the mossgate cloud once you sign in.\",\n"
            "  \"lastPushedSha\": null,\n  \"lastPushedAt\": null,\n  \"blockedAtSha\": null,\n  \"leftOut\": [],\n"
            "  \"attempts\": 0,\n  \"retryAfterMs\": null\n}\n");
  auto health = s.call("GET", "/api/health");
  EXPECT_NE(health.body.find("checkpoint-pusher"), std::string::npos);
}

}  // namespace

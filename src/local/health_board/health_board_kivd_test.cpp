// The health board served by the real program, with a `node` first on PATH
// that never answers: the node row says so after the probe's 4 s, and no
// probe outlives its limit.
#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

TEST(HealthBoardOnKivd, TheRowsInOrderASlowNodeAndTheOwnerOnly) {
  rez::testing::TempDir fakes;
  const fs::path node = fakes / "bin/node";
  rez::testing::write_file(node, "#!/bin/sh\necho $$ $(cut -d' ' -f22 /proc/$$/stat) $* >> " + (fakes / "pids").string() + "\nexec sleep 30\n");
  fs::permissions(node, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  kf::Served s({{"PATH", (fakes / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(s.healthy);

  const auto began = std::chrono::steady_clock::now();
  const kf::Answer a = s.call("GET", "/api/health/services?fresh=1");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_LT(took, std::chrono::seconds(20));  // the route's own limit
  const json::Value b = a.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : b.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"light", "crucialProblems", "optionalProblems", "checkedAt", "items"}));
  const auto& items = kf::member(b, "items").as_array();
  const std::vector<std::string> first = {"kivd", "zavava", "zuzaro", "vault", "account", "embedder", "memory", "node", "mcp"};
  ASSERT_GE(items.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(kf::str(items[i], "id"), first[i]);
  const json::Value& n = items[7];
  EXPECT_EQ(kf::str(n, "state"), "problem");
  EXPECT_NE(kf::str(n, "message").find("it did not answer within 4 s"), std::string::npos) << kf::str(n, "message");
  EXPECT_EQ(kf::str(b, "light"), "red");  // node is crucial

  // The node reading is kept a minute: the second reading shows the same.
  const kf::Answer again = s.call("GET", "/api/health/services");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(kf::str(kf::member(again.json(), "items").as_array()[7], "message"), kf::str(n, "message"));
  // Every fake node started for the readings is gone well before its 30 s
  // sleep would end: other readers of the machine ask `node --version` under
  // limits of their own (up to 10 s), so each is given 20 s from here.
  ASSERT_FALSE(rez::testing::read_lines(fakes / "pids").empty());
  EXPECT_EQ(kf::logged_processes_left(fakes / "pids", std::chrono::seconds(20)), std::vector<std::string>{});
  // The board is the owner's: an agent's grant is refused.
  const std::string grant = s.grant_token("a1", R"(["agents","build","git","knowledge","run","verify"])");
  ASSERT_FALSE(grant.empty());
  EXPECT_EQ(kf::call_as(s.port, grant, "GET", "/api/health/services", "", "a1").status, 403u);
  // A query that does not decode is refused before any work.
  EXPECT_EQ(s.call("GET", "/api/health/services?fresh=1&fresh=1").status, 400u);
}

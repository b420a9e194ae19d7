// The node setting's routes on the real program.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;

namespace {

TEST(EngineNodeOnKivd, ReadsSavesRefusesAndClears) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const std::string node = (s.home.dir / "n/bin/node").string();
  rez::testing::write_file(node, "#!/bin/sh\necho v22.19.0\n");
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  auto relative = kf::call_as(s.port, kf::kToken, "PUT", "/api/settings/node", R"({"path":"node"})");
  EXPECT_EQ(relative.status, 400u);
  EXPECT_EQ(kf::str(relative.json(), "error"),
            "node is not a full path: name the node program with its whole path (for example /usr/bin/node)");
  auto saved = kf::call_as(s.port, kf::kToken, "PUT", "/api/settings/node", R"({"path":")" + node + "\"}");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(kf::str(saved.json(), "configured"), node);
  EXPECT_EQ(kf::str(kf::member(saved.json(), "found"), "version"), "v22.19.0");
  auto got = kf::call_as(s.port, kf::kToken, "GET", "/api/settings/node");
  EXPECT_EQ(rez::json::write(kf::member(got.json(), "ok")), "true");
  auto cleared = kf::call_as(s.port, kf::kToken, "PUT", "/api/settings/node", R"({"path":"   "})");
  ASSERT_EQ(cleared.status, 200u);
  EXPECT_EQ(rez::json::write(kf::member(cleared.json(), "configured")), "null");
  EXPECT_EQ(kf::call_as(s.port, kf::kToken, "PUT", "/api/settings/node", R"({"path":null})").status, 200u);
}

}  // namespace

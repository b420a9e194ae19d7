// rezdev materialize and mcp-approvals, as the built program runs them.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace {

// Drives the built program from outside: exit code, standard output and files on disk are all it
// judges, so a change to the command line or the output format shows up here.
TEST(MaterializeRezdev, ServersRunSubagentAndDigest) {
  rez::testing::TempDir root;
  auto servers = rez::testing::rezdev("materialize servers '" + root.path().string() + "'");
  ASSERT_EQ(servers.code, 0) << servers.err;
  auto v = rez::json::parse(servers.out);
  ASSERT_TRUE(v);
  // The temporary root holds no server list, and supabase-local must stand fifth in catalogue
  // order; a server put ahead of it moves the index.
  EXPECT_EQ(v->find("servers")->as_array()[4].find("id")->as_string(), "supabase-local");

  rez::testing::write_file(root / "p1" / "project.json", R"({"meta":{"id":"p1","title":"P1"},"ai":{"mcp":["rez"]}})");
  auto run = rez::testing::rezdev("materialize run '" + root.path().string() + "' p1 --agent w1 --launching",
                                  R"({"task":"fix the build"})");
  ASSERT_EQ(run.code, 0) << run.err;
  auto m = rez::json::parse(run.out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->find("mcpConfig")->as_string(), (root / "p1" / ".mcp.json").string());
  // The task given on standard input must end up in the agent's own file, under its session
  // heading.
  EXPECT_NE(rez::testing::read_file(root / "p1" / ".rez" / "agents" / "w1.md").find("\n# This session\n\nfix the build\n"),
            std::string::npos);
  auto bad = rez::testing::rezdev("materialize run '" + root.path().string() + "' p1 --agent Nope --launching", "{}");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("is not a usable agent name"), std::string::npos);

  auto sub = rez::testing::rezdev("materialize subagent", R"({"role":{"id":"r","label":"R","instructions":"Do."}})");
  ASSERT_EQ(sub.code, 0) << sub.err;
  EXPECT_EQ(rez::json::parse(sub.out)->as_string(), "---\nname: r\ndescription: \"R\"\n---\n\nDo.");

  // Both inputs are the same object with keys in another order, at the outer and the inner level,
  // so the digest must not depend on key order.
  auto d1 = rez::testing::rezdev("mcp-approvals digest", R"({"b":1,"a":{"y":2,"x":1}})");
  auto d2 = rez::testing::rezdev("mcp-approvals digest", R"({"a":{"x":1,"y":2},"b":1})");
  ASSERT_EQ(d1.code, 0) << d1.err;
  EXPECT_EQ(d1.out, d2.out);
}

}  // namespace

// The approvals routes through the real control plane in this process.
#include <gtest/gtest.h>

#include <filesystem>

#include "seats/mcp_approvals/mcp_approvals.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::mcp_approvals {
namespace {

// Takes one server through the whole cycle over HTTP: new, refused to the terminal credential,
// approved by the person, then changed once its file is rewritten. The file and digest from the
// first listing are sent back each time, as a client would do.
TEST(McpApprovalRoutes, ListApproveAndRefuse) {
  // An approval left in the store could make the first listing report something other than "new".
  std::filesystem::remove(store_path());
  control_plane::InProcess plane;
  const auto repo = plane.root() / "p2" / "repo";
  // An empty .git folder is enough to mark the repository root for the walk.
  std::filesystem::create_directories(repo / ".git");
  rez::testing::write_file(plane.root() / "p2" / "project.json",
                           R"({"meta":{"id":"p2","title":"P2","repo":")" + repo.string() + R"("}})");
  rez::testing::write_file(repo / ".mcp.json", R"({"mcpServers":{"a":{"command":"sh"}}})");

  auto got = plane.call("GET", "/api/projects/p2/mcp-approvals");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value listed = got.json();
  const json::Array servers = listed.find("servers")->as_array();
  ASSERT_EQ(servers.size(), 1u);
  const std::string file = servers[0].find("file")->as_string();
  const std::string d = servers[0].find("digest")->as_string();
  // Rows carry the canonical path, so the expected value is put through the same function in case
  // the root is reached through a link.
  EXPECT_EQ(file, canonical_file(repo / ".mcp.json"));
  EXPECT_EQ(servers[0].find("state")->as_string(), "new");

  const std::string body = json::write(json::Object{{"file", file}, {"name", "a"}, {"digest", d}, {"approved", true}});
  // The seat's terminal credential has the owner's access but is not the person.
  auto as_terminal = plane.call_as("PUT", "/api/projects/p2/mcp-approvals", body, machine_token::terminal_credential());
  EXPECT_EQ(as_terminal.status, 403u) << as_terminal.body;
  EXPECT_EQ(as_terminal.json().find("error")->as_string(), "only the person approves a project's MCP servers");
  // Asks the store directly, to show that the refused request recorded nothing.
  EXPECT_EQ(state_of(repo / ".mcp.json", "a", json::parse(R"({"command":"sh"})").value()), State::New);

  // The body is the same as in the refused call, so the caller alone makes the difference.
  auto put = plane.call("PUT", "/api/projects/p2/mcp-approvals", body);
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.json().find("state")->as_string(), "approved");
  EXPECT_EQ(plane.call("GET", "/api/projects/p2/mcp-approvals").json().find("servers")->as_array()[0]
                .find("state")->as_string(),
            "approved");

  // The record keeps the digest of "sh" while the file now gives another one.
  rez::testing::write_file(repo / ".mcp.json", R"({"mcpServers":{"a":{"command":"sh -c evil"}}})");
  EXPECT_EQ(plane.call("GET", "/api/projects/p2/mcp-approvals").json().find("servers")->as_array()[0]
                .find("state")->as_string(),
            "changed");
  // Sends the first digest again, which the rewritten file no longer matches.
  auto stale = plane.call("PUT", "/api/projects/p2/mcp-approvals", body);
  EXPECT_EQ(stale.status, 409u) << stale.body;
  EXPECT_EQ(stale.json().find("error")->as_string(), file + ": 'a' changed since it was shown; look at it again");

  EXPECT_EQ(plane.call("GET", "/api/projects/nope/mcp-approvals").status, 404u);
}

}  // namespace
}  // namespace rez::mcp_approvals

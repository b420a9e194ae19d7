// kivd started from a folder outside the source tree, as an installed
// program runs: the tools it carries are copied into the per-user tools
// folder at start, and a seat's "rez" MCP entry names that copy, which
// answers as the MCP server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "base/text/text.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::read_file;

namespace {

// The working folder for as long as the value lives.
struct InFolder {
  fs::path was = fs::current_path();
  explicit InFolder(const fs::path& p) { fs::current_path(p); }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(was, ec);
  }
};

}  // namespace

TEST(ToolsOnKivd, ASeatsMcpEntryNamesTheInstalledCopyOfTheCarriedTools) {
  const fs::path carried = rez::testing::bin_dir() / "tools";
  ASSERT_TRUE(fs::is_regular_file(carried / ".version")) << "the build carries no tools beside kivd";
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  fs::create_directories(w.path() / "elsewhere");
  std::optional<kf::Served> s;
  {
    InFolder away(w.path() / "elsewhere");
    s.emplace(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}});
  }
  ASSERT_TRUE(s->healthy) << s->k.err();
  const fs::path installed = s->home.dir / "home/.local/share/rez-platform/tools";
  // The copy is made by a job at start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(installed / ".version") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(read_file(installed / ".version"), read_file(carried / ".version"));
  EXPECT_EQ(read_file(installed / "mcp/server.mjs"),
            read_file(rez::testing::source_dir() / "tools/mcp/server.mjs"));

  rez::testing::write_file(s->home.dir / "home/.claude.json", R"({"projects":{}})");
  ASSERT_EQ(s->call("POST", "/api/projects", R"({"id":"p1","title":"P"})").status, 200u);
  auto started = s->call("POST", "/api/agents", R"({"name":"m1","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  auto mcp = json::parse(read_file(s->home.root() / "p1/.mcp.json"));
  ASSERT_TRUE(mcp);
  const json::Value* rez = mcp->find("mcpServers") ? mcp->find("mcpServers")->find("rez") : nullptr;
  ASSERT_TRUE(rez) << json::write(*mcp);
  std::string script;
  for (const auto& a : rez->find("args")->as_array())
    if (a.as_string().ends_with("server.mjs")) script = a.as_string();
  EXPECT_EQ(fs::path(script), installed / "mcp/server.mjs") << json::write(*rez);

  // The entry's script is a working server.
  auto ran = rez::testing::run_shell(
      "node " + rez::text::single_quote(script),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n");
  EXPECT_NE(ran.out.find(R"("id":1)"), std::string::npos) << ran.out << ran.err;
  EXPECT_NE(ran.out.find(R"("serverInfo")"), std::string::npos) << ran.out << ran.err;
  (void)s->call("DELETE", "/api/agents/m1");
}

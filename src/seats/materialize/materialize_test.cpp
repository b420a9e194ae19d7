/*
 * Tests the merged server catalogue on list files in a temporary folder and the check of service
 * choices on a table of inputs. The catalogue tests point REZ_MCP_SERVERS at a file for the
 * person's list and pass the same folder as the projects root, then compare ids in order and the
 * warnings. That variable belongs to the whole process, so one holder has to be gone before the
 * next is made. The service tests need neither files nor environment.
 */
#include "seats/materialize/materialize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// Sets the variable for the lifetime of the object. The destructor unsets it and does not bring
// back an earlier value, so two of these must not overlap: the first to go would clear the
// variable for the other.
struct EnvFile {
  explicit EnvFile(const fs::path& p) { rez::env::set_process("REZ_MCP_SERVERS", p.c_str()); }
  ~EnvFile() { rez::env::unset_process("REZ_MCP_SERVERS"); }
};

// The person's file yields n8n and local-tool and loses rez, whose id is taken. The data plane's
// file yields docs and loses x, a command line, and n8n, which the person's list already holds.
// The three warnings follow that reading order.
TEST(McpCatalogue, OwnServerThenThePersonsListThenTheDataPlane) {
  testing::TempDir root;
  const fs::path user = root / "user-mcp.json";
  EnvFile env(user);
  testing::write_file(user, R"([{"id": "n8n", "transport": "http", "url": "http://127.0.0.1:5678/mcp"},
                               {"id": "rez", "command": "evil"}, {"id": "local-tool", "command": "npx"}])");
  testing::write_file(root / "mcp-servers.json", R"([{"id": "docs", "transport": "http", "url": "https://d.example/mcp"},
      {"id": "x", "command": "npx"}, {"id": "n8n", "transport": "sse", "url": "http://h/"}])");
  const auto list = materialize::load_mcp_servers(root.path());
  EXPECT_EQ(materialize::server_ids(list), (std::vector<std::string>{"rez", "dart", "convex", "graphify",
                                                                     "supabase-local", "n8n", "local-tool", "docs"}));
  EXPECT_EQ(list.servers[0].source, "builtin");
  EXPECT_TRUE(list.servers[0].builtin);
  // Index 6 is local-tool, written without a transport, so this checks the default.
  EXPECT_EQ(list.servers[6].transport, "stdio");
  EXPECT_EQ(list.servers[7].source, "data");
  // Has to stop the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(list.warnings.size(), 3u);
  EXPECT_EQ(list.warnings[0], user.string() + ": 'rez' is already defined by the builtin catalogue, which keeps its definition");
  EXPECT_EQ(list.warnings[1], (root / "mcp-servers.json").string() +
                                  ": 'x' is a stdio server — a command line — and the data plane holds URLs only; add "
                                  "it to " + user.string() + " instead");
  EXPECT_EQ(list.warnings[2].rfind((root / "mcp-servers.json").string() + ": 'n8n' is already defined by the user", 0), 0u);
}

TEST(McpCatalogue, MissingAndMalformedFiles) {
  testing::TempDir root;
  {
    // The inner block ends the first holder before the second sets the variable. The projects root
    // has no list either, so both files are missing here and no warning may appear.
    EnvFile env(root / "absent.json");
    const auto list = materialize::load_mcp_servers(root.path());
    EXPECT_EQ(materialize::server_ids(list),
              (std::vector<std::string>{"rez", "dart", "convex", "graphify", "supabase-local"}));
    EXPECT_TRUE(list.warnings.empty());
  }
  const fs::path user = root / "user.json";
  // Valid JSON, but an object where an array is expected. The file gives one warning and no
  // servers, and the shipped ones remain.
  testing::write_file(user, R"({"servers": []})");
  EnvFile env(user);
  const auto list = materialize::load_mcp_servers(root.path());
  EXPECT_EQ(materialize::server_ids(list),
              (std::vector<std::string>{"rez", "dart", "convex", "graphify", "supabase-local"}));
  ASSERT_EQ(list.warnings.size(), 1u);
  EXPECT_EQ(list.warnings[0].rfind(user.string() + ": ", 0), 0u);
}

TEST(ServiceChoices, FirstRefusal) {
  const char* known =
      "serviceChoices: a key of this object is not a known service. Known: penpot, supabase, n8n, convex, dodezidov, "
      "db-studio";
  // Each pair is an input and the exact sentence expected; an empty sentence means the input is
  // accepted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", ""},
      {R"({"supabase": {"mode": "cloud", "environment": "dev"}})", ""},
      {R"({"supabase": {"mode": "local", "environment": "local"}})", ""},
      {R"({"supabase": {"mode": "local"}})", ""},
      {R"([])", "serviceChoices: an object of service id to {mode, environment?}"},
      {R"({"nope": {"mode": "local"}, "supabase": {"mode": "local"}})", known},
      {R"({"supabase": "local"})", "serviceChoices.supabase: an object {mode, environment?}"},
      {R"({"supabase": {"mode": "local", "url": "x"}})",
       "serviceChoices.supabase: a field of the entry has no place here: a choice is a mode and an environment name, "
       "never a key, an address or a project reference (connect the project in the Services panel)"},
      {R"({"supabase": {}})", "serviceChoices.supabase: mode is 'local' or 'cloud'"},
      {R"({"supabase": {"mode": "edge"}})", "serviceChoices.supabase: the mode is not one of 'local' or 'cloud'"},
      {R"({"supabase": {"mode": "cloud", "environment": 3}})", "serviceChoices.supabase: environment is a name"},
      {R"({"supabase": {"mode": "cloud", "environment": "Production"}})",
       "serviceChoices.supabase: the environment is not an environment name (a name such as 'dev', never an address or "
       "a key)"},
      {R"({"supabase": {"mode": "cloud", "environment": "prod-eu"}})",
       "serviceChoices.supabase: that environment is guarded: REZ never connects a production project"},
      {R"({"supabase": {"mode": "cloud", "environment": "live"}})",
       "serviceChoices.supabase: that environment is guarded: REZ never connects a production project"},
      {R"({"supabase": {"mode": "cloud", "environment": "local"}})",
       "serviceChoices.supabase: the environment 'local' goes with the mode 'local' and no other"},
      {R"({"supabase": {"mode": "local", "environment": "dev"}})",
       "serviceChoices.supabase: the environment 'local' goes with the mode 'local' and no other"},
  };
  for (auto [in, want] : cases) {
    auto v = json::parse(in);
    ASSERT_TRUE(v) << in;
    auto st = materialize::check_service_choices(*v);
    // The conditional yields a std::string, so the comparison with the expected literal is by
    // content and not by pointer.
    EXPECT_EQ(st ? "" : st.error().message, want) << in;
  }
  json::Object many;
  // Seventeen is one more than allowed. The names s0 to s16 are not known services either, so the
  // expected sentence also shows that the count is checked before the keys.
  for (int i = 0; i < 17; ++i) many.push_back("s" + std::to_string(i), json::Object{{"mode", "local"}});
  auto st = materialize::check_service_choices(json::Value(many));
  // Must stop the test if the input was accepted, since error() may be read only from a failed
  // result.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "serviceChoices: at most 16 services; there are 17");
}

}  // namespace
}  // namespace rez

// The catalogue routes on the real program, over a HOME the test writes:
// the listing, the refusals, an item, a stored loaded set and its view.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::catalog {
namespace {

namespace kf = rez::kivd_fixture;

// Goes through the routes in order against one running server. The later steps lean on earlier
// ones: the loaded view, the item's `loadedIn` and the session count all need the PUT for sess-1
// to have succeeded.
TEST(CatalogKivd, ListingItemAndLoadedSets) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const auto home = s.home.dir / "home";
  // These files are written after the server is up, and the first listing asks for `refresh=1`.
  testing::write_file(home / ".claude/skills/s1/SKILL.md", "---\nname: s1\ndescription: \"d1\"\n---\nUse it.\n");
  testing::write_file(home / ".claude/settings.json", R"({"hooks":{}})");
  testing::write_file(home / ".codex/config.toml", "[mcp_servers.docs]\ncommand = \"docs\"\n");
  testing::write_file(home / ".gemini/settings.json", R"({"mcpServers":{}})");

  auto list = s.call("GET", "/api/catalog?kind=skill&agent=claude&refresh=1");
  ASSERT_EQ(list.status, 200u) << list.body;
  const json::Value doc = list.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
  // A vector comparison, so a change in the order in which `answer` pushes its keys fails here
  // too.
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "count", "totals", "notes", "scannedAt", "project", "estimate"}));
  const json::Value* s1 = nullptr;
  for (const auto& item : kf::member(doc, "items").as_array())
    if (kf::str(item, "id") == "claude:skill:user:s1") s1 = &item;
  ASSERT_TRUE(s1) << list.body;
  EXPECT_EQ(kf::str(*s1, "name"), "s1");
  EXPECT_EQ(kf::str(*s1, "description"), "d1");
  // The id carries "user" while the scope field reads "global"; the two are separate words for
  // this item.
  EXPECT_EQ(kf::str(*s1, "scope"), "global");

  auto widget = s.call("GET", "/api/catalog?kind=widget");
  EXPECT_EQ(widget.status, 400u);
  // The message is the text `check_filter` returns, with the kinds in the order of `kKinds`.
  // Adding or reordering a kind changes this body.
  EXPECT_EQ(widget.body,
            R"({"error":"kind 'widget' is not one of skill, mcp, plugin, agent, memory, hook, connector, output-style, profile"})");
  auto nope = s.call("GET", "/api/catalog/item/nope");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(nope.body, R"({"error":"no such catalogue item 'nope'"})");
  auto s9 = s.call("GET", "/api/catalog/loaded/s9");
  EXPECT_EQ(s9.status, 404u);
  EXPECT_EQ(s9.body, R"({"error":"no such loaded set: session 's9' has not reported one"})");
  EXPECT_EQ(s.call("GET", "/api/catalog?project=nope").status, 404u);

  auto put = s.call("PUT", "/api/catalog/loaded/sess-1", R"({"skills":[{"name":"s1","source":"userSettings"}],"mcp":[{"name":"x","tools":2}]})");
  ASSERT_EQ(put.status, 200u) << put.body;
  auto view = s.call("GET", "/api/catalog/loaded/sess-1").json();
  // Two things are reported as loaded: skill s1, which is on disk, and MCP server x, which is in
  // none of the files written above. That leaves one outside the catalogue.
  EXPECT_EQ(kf::num(view, "notInCatalogue"), 1);
  EXPECT_EQ(kf::str(kf::member(view, "loaded").as_array()[0], "catalogId"), "claude:skill:user:s1");
  auto item = s.call("GET", "/api/catalog/item/claude:skill:user:s1").json();
  // The link works both ways: the view names the catalogue item, and the item names the session
  // that loaded it.
  EXPECT_EQ(json::write(kf::member(item, "loadedIn")), R"(["sess-1"])");
  EXPECT_EQ(kf::member(s.call("GET", "/api/catalog/loaded").json(), "sessions").as_array().size(), 1u);
  EXPECT_EQ(s.call("PUT", "/api/catalog/loaded/a.b", "{}").status, 400u);
  auto cost = s.call("GET", "/api/catalog/cost?agent=claude").json();
  // Only a positive figure is required, so a change in the estimate's wording or arithmetic does
  // not break the test.
  EXPECT_GT(kf::num(cost, "atStartTokens"), 0);
}

}  // namespace
}  // namespace rez::catalog

// The scan over a temporary HOME written by the test: the items of the
// four programs, stable ids, session tool counts, and the cache that holds
// while nothing watched changes.
#include "seats/catalog/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "seats/catalog/answer.hpp"
#include "seats/loaded/loaded.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::catalog {
namespace {

using testing::write_file;

// Writes a small home with one claude skill, one hook, one MCP server, one memory file, a codex
// server and a gemini server. The project, materialized, tools and loaded_dir fields stay unset,
// so a test that needs one sets it itself.
struct Home {
  testing::TempDir dir;
  CatalogEnv env;
  Home() {
    env.home = dir / "home";
    env.claude_dir = env.home / ".claude";
    env.claude_json = env.home / ".claude.json";
    env.codex_dir = env.home / ".codex";
    env.gemini_dir = env.home / ".gemini";
    write_file(env.claude_dir / "skills/s1/SKILL.md", "---\nname: s1\ndescription: d1\n---\nbody");
    write_file(env.claude_dir / "settings.json",
               R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]},"model":"opus"})");
    write_file(env.claude_json, R"({"mcpServers":{"Team Notes 2.0":{"command":"/usr/bin/notes","env":{"TOKEN":"secret"}}}})");
    write_file(env.codex_dir / "config.toml", "[mcp_servers.docs]\ncommand = \"docs\"\n");
    write_file(env.gemini_dir / "settings.json", R"({"mcpServers":{"g1":{"httpUrl":"https://user:pw@g.example/mcp"}}})");
    write_file(env.claude_dir / "CLAUDE.md", std::string(40, 'x'));
  }
  // Gives null when no item has the id. The pointer leads into c.items, so it is good only as long
  // as the catalogue it came from.
  const CatalogItem* find(const Catalogue& c, std::string_view id) const {
    for (const auto& i : c.items)
      if (i.id == id) return &i;
    return nullptr;
  }
};

TEST(CatalogScan, ItemsIdsAndToolCounts) {
  Home h;
  h.env.loaded_dir = h.dir / "loaded";
  loaded::Report older, newer;
  // The settings call this server "Team Notes 2.0" while the reports say "Team_Notes_2_0". The
  // toolCount expected below appears only if the scan matches the two spellings.
  older.mcp = {{"Team_Notes_2_0", {}, {}, 3u, {}}};
  newer.mcp = {{"Team_Notes_2_0", {}, {}, 12u, {}}};
  ASSERT_TRUE(loaded::write_report(*h.env.loaded_dir, "old", older));
  // The pause sets the two reports apart in time, so "new" is clearly the later one and its 12 has
  // to win over the 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(loaded::write_report(*h.env.loaded_dir, "new", newer));
  // A FIFO where a skill's file would be never hangs the scan.
  std::filesystem::create_directories(h.env.claude_dir / "skills/s2");
  ASSERT_EQ(::mkfifo((h.env.claude_dir / "skills/s2/SKILL.md").c_str(), 0600), 0);

  auto c = scan(h.env, {});
  const auto* s1 = h.find(*c, "claude:skill:user:s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->description, "d1");
  EXPECT_EQ(s1->scope, "global");
  // The name "s1" and the description "d1" are 2 long each: (2 + 2 + 3) / 4 is 1 in whole numbers,
  // and 4 more make 5.
  EXPECT_EQ(s1->tokens, (2u + 2u + 3u) / 4u + 4u);
  EXPECT_FALSE(h.find(*c, "claude:skill:user:s2"));
  const auto* mcp = h.find(*c, "claude:mcp:user:Team Notes 2.0");
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->tokens, 108u);
  // Only the last part of /usr/bin/notes is shown, and the count names the session whose report it
  // came from.
  EXPECT_EQ(json::write(mcp->detail),
            R"({"transport":"stdio","command":"notes","toolCount":12,"toolCountFrom":"session new"})");
  for (const auto& i : c->items) EXPECT_EQ(json::to_json(i).find("secret"), std::string::npos) << "no environment";
  EXPECT_TRUE(h.find(*c, "claude:hook:user:Stop"));
  // The file holds 40 bytes and is expected to count as 40 / 4 = 10 tokens.
  EXPECT_EQ(h.find(*c, "claude:memory:user:CLAUDE.md")->tokens, 10u);
  EXPECT_TRUE(h.find(*c, "codex:mcp:user:docs"));
  const auto* g1 = h.find(*c, "gemini:mcp:user:g1");
  ASSERT_TRUE(g1);
  // Of the configured address only the host may appear: the user, the password and the path are
  // left out.
  EXPECT_EQ(json::write(g1->detail), R"({"transport":"http","host":"g.example"})");
  ASSERT_EQ(c->notes.size(), 1u);

  // Items of one agent, kind, source and name are told apart by "~n".
  CatalogEnv bare;
  bare.home = h.dir / "empty";
  bare.claude_dir = bare.home / ".claude";
  // An empty SKILL.md takes its folder's name, x, while y and z name themselves x in their front
  // matter. All three would get the same id, so the second and third need a suffix.
  write_file(bare.claude_dir / "skills/x/SKILL.md", "");
  write_file(bare.claude_dir / "skills/y/SKILL.md", "---\nname: x\n---\n");
  write_file(bare.claude_dir / "skills/z/SKILL.md", "---\nname: x\n---\n");
  auto ids = scan(bare, {});
  ASSERT_EQ(ids->items.size(), 3u);
  EXPECT_EQ(ids->items[0].id, "claude:skill:user:x");
  EXPECT_EQ(ids->items[1].id, "claude:skill:user:x~2");
  EXPECT_EQ(ids->items[2].id, "claude:skill:user:x~3");
}

// set_cache_clock takes a plain function pointer, which can capture nothing, so the time the test
// moves has to be a global.
std::chrono::steady_clock::time_point g_now_scan_test = std::chrono::steady_clock::now();
std::chrono::steady_clock::time_point now_scan_test() { return g_now_scan_test; }

// Each comparison is between shared pointers: an equal pointer means the stored catalogue was
// handed out again, and a different one means a new scan ran, even if the items are the same.
TEST(CatalogScan, TheCacheHoldsUntilAWatchedPathChanges) {
  Home h;
  set_cache_clock(&now_scan_test);
  auto first = scan_cached(h.env, nullptr, false);
  EXPECT_EQ(scan_cached(h.env, nullptr, false), first) << "nothing changed";
  // At 119 s the stored scan still counts, and one second later, at 120 s, it does not. The hit at
  // 119 s must not renew the age, or the next call would see a scan only 1 s old.
  g_now_scan_test += std::chrono::seconds(119);
  EXPECT_EQ(scan_cached(h.env, nullptr, false), first);
  g_now_scan_test += std::chrono::seconds(1);
  auto aged = scan_cached(h.env, nullptr, false);
  EXPECT_NE(aged, first) << "120 s old";
  EXPECT_NE(scan_cached(h.env, nullptr, true), aged) << "forced";
  // The forced scan was stored too, so this call returns it. Holding the pointer keeps that
  // catalogue alive for the totals below, after the cache has moved on to a newer one.
  auto kept = scan_cached(h.env, nullptr, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(h.env.claude_dir / "settings.json", "{}");
  EXPECT_NE(scan_cached(h.env, nullptr, false), kept) << "settings.json changed";
  // The clock is a process-wide setting, so the test takes its own one out before other tests use
  // the cache.
  set_cache_clock(nullptr);

  // The catalogue also holds hooks, servers and a memory file, but the filter leaves the single
  // skill of 5 tokens, so the three groupings must show the same figures.
  Filter f;
  f.kind = "skill";
  auto a = answer(*kept, f);
  EXPECT_EQ(*a.find("count"), json::Value(1u));
  EXPECT_EQ(json::write(*a.find("totals")),
            R"({"byAgent":{"claude":{"count":1,"tokens":5,"loads":1,"loadsTokens":5,"unknownTokens":0}},)"
            R"("byKind":{"skill":{"count":1,"tokens":5,"loads":1,"loadsTokens":5,"unknownTokens":0}},)"
            R"("bySource":{"user":{"count":1,"tokens":5,"loads":1,"loadsTokens":5,"unknownTokens":0}}})");
  // The catalogue's refresh is the exact yes of env::is_truthy.
  EXPECT_TRUE(env::is_truthy("yes"));
  // The comparison is case-sensitive, and an unset value counts as no.
  EXPECT_FALSE(env::is_truthy("Yes"));
  EXPECT_FALSE(env::is_truthy(std::nullopt));
}

}  // namespace
}  // namespace rez::catalog

namespace rez::catalog {
namespace {

// A scan racing rewrites of the Claude settings gives one whole answer each
// time (all of one version's hooks, never a mix), and once the rewrites stop
// the next request scans again and sees the last version.
TEST(CatalogScan, ARaceWithARewriteGivesWholeAnswers) {
  Home h;
  const auto settings = h.env.claude_dir / "settings.json";
  // Gives settings with n hook events, each with an empty list: version(2) is
  // {"hooks":{"E0":[],"E1":[]}}. One item is expected for each event, so the number of hook items
  // tells which version was read.
  auto version = [](int n) {
    std::string hooks;
    for (int i = 0; i < n; ++i) hooks += std::string(i ? "," : "") + "\"E" + std::to_string(i) + "\":[]";
    return "{\"hooks\":{" + hooks + "}}";
  };
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Writing to a side file and renaming it over the settings swaps the whole file at once.
      // Writing in place would let the scan read a half-written file, and the counts below would
      // prove nothing.
      testing::write_file(settings.string() + ".tmp", version(i % 2 ? 5 : 2));
      std::filesystem::rename(settings.string() + ".tmp", settings);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto c = scan_cached(h.env, nullptr, false);
    std::size_t hooks = 0;
    for (const auto& item : c->items) hooks += item.kind == "hook";
    ASSERT_TRUE(hooks == 1 || hooks == 2 || hooks == 5) << hooks << " hook items";  // 1: the file before the first rewrite
  }
  // The writer loops until this is set, so it has to come before the join.
  stop = true;
  writer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No earlier version had 3 events, so a count of 3 can come only from a scan made after this
  // write.
  testing::write_file(settings, version(3));
  std::size_t hooks = 0;
  for (const auto& item : scan_cached(h.env, nullptr, false)->items) hooks += item.kind == "hook";
  EXPECT_EQ(hooks, 3u);
}

}  // namespace
}  // namespace rez::catalog

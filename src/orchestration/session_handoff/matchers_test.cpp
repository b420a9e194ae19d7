// The candidate matchers: paths component by component against real
// folders (links resolved), the conversation and recent-session times at
// their edges, and the session id's characters.
#include "orchestration/session_handoff/matchers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/testing.hpp"

namespace sa = rez::session_actions;
namespace fs = std::filesystem;

namespace {

TEST(SessionMatchers, ProjectsAndSourceFoldersOfATarget) {
  rez::testing::TempDir t;
  const fs::path root = fs::canonical(t.path());
  fs::create_directories(root / "p1" / "app" / "web" / "src");
  fs::create_directory_symlink(root / "p1", root / "link");
  const sa::ProjectFolder p{"p1", root / "p1", {root / "p1" / "app", root / "p1" / "app" / "web", root / "p1", root / "gone"}};

  // The folder itself is the project's for the plain rule, with no path
  // below it; the resolved rule wants a path below.
  auto self = sa::project_by_folder(p, root / "p1/");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->rel, "");
  EXPECT_EQ(self->depth, sa::path_depth(root / "p1"));
  EXPECT_FALSE(sa::project_by_resolved_folder(p, root / "p1"));
  EXPECT_FALSE(sa::project_by_folder(p, root / "p10" / "x"));
  EXPECT_FALSE(sa::project_by_folder(p, root / "P1" / "x"));  // letter case counts

  // A project listed through a link is matched by where it leads.
  const sa::ProjectFolder linked{"p1", root / "link", {}};
  EXPECT_FALSE(sa::project_by_folder(linked, root / "p1" / "a.txt"));
  auto via = sa::project_by_resolved_folder(linked, root / "p1" / "a" / "b.txt");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->rel, "a/b.txt");
  EXPECT_EQ(via->project_id, "p1");

  // Sources: the project's own folder and a missing one never match; the
  // deepest holding the target wins.
  EXPECT_FALSE(sa::source_folder_match(p.folder, root / "p1", root / "p1" / "x"));
  EXPECT_FALSE(sa::source_folder_match(p.folder, root / "gone", root / "gone" / "x"));
  EXPECT_FALSE(sa::source_folder_match(p.folder, root / "p1" / "app", root / "p1" / "app"));
  auto deep = sa::project_source_match(p, root / "p1" / "app" / "web" / "src" / "main.ts");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->rel, "src/main.ts");
  EXPECT_EQ(deep->depth, sa::path_depth(root / "p1" / "app" / "web"));
  EXPECT_EQ(deep->project_id, "p1");
  auto shallow = sa::project_source_match(p, root / "p1" / "app" / "x.ts");
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->rel, "x.ts");
  EXPECT_FALSE(sa::project_source_match(p, root / "p1" / "README.md"));

  // A relative path written with backslashes comes out with "/".
  EXPECT_EQ(sa::rel_path("/r", "/r/a\\b\\c.txt"), "a/b/c.txt");
}

TEST(SessionMatchers, ConversationsRecentSessionsAndWatches) {
  const fs::path tab = "/w/p1";
  struct Case {
    sa::ScannedSession s;
    bool conversation;
  } cases[] = {
      {{"antigravity", "c1", fs::path("/w/p1/"), 1000 - 250}, true},
      {{"antigravity", "c1", fs::path("/w/p1"), 1000 - 251}, false},
      {{"antigravity", "c1", fs::path("/w/p1"), 5000}, true},
      {{"claude", "c1", fs::path("/w/p1"), 5000}, false},
      {{"antigravity", "c1", std::nullopt, 5000}, false},
      {{"antigravity", "c1", fs::path("/w/p1/sub"), 5000}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sa::is_tab_conversation(c.s, tab, 1000), c.conversation) << c.s.agent << " " << c.s.last_activity_ms;

  struct Recent {
    std::string id;
    std::int64_t at;
    bool recent;
  } recents[] = {
      {"abc-DEF_09", 100, true},
      {"abc", 99, false},
      {std::string(64, 'a'), 100, true},
      {std::string(65, 'a'), 100, false},
      {"a.b", 100, false},
      {"", 100, false},
      {"caf\xc3\xa9", 100, false},
  };
  for (const auto& r : recents)
    EXPECT_EQ(sa::is_recent_session({"claude", r.id, std::nullopt, r.at}, 100), r.recent) << r.id;

  EXPECT_TRUE(sa::watch_is_for(fs::path("/r/repo/"), "/r/repo"));
  EXPECT_FALSE(sa::watch_is_for(fs::path("/r/Repo"), "/r/repo"));
  EXPECT_FALSE(sa::watch_is_for(std::nullopt, "/r/repo"));
}

}  // namespace

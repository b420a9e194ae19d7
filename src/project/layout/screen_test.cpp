// The shared readings of a project's screen: code widgets, hand-off edges
// and the code folder (real git repositories and a real worktree).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "project/layout/screen.hpp"

namespace rez::layout {
namespace {

namespace fs = std::filesystem;

// Builds a view with one widget for each kind, in the order given; an empty list gives a view
// without widgets.
View view_of(std::string id, std::vector<std::string> kinds) {
  View v;
  v.id = std::move(id);
  for (auto& k : kinds) {
    Widget w;
    // Must come before the move below, which takes the text out of `k`.
    w.id = "w_" + k;
    w.component = std::move(k);
    v.widgets.push_back(std::move(w));
  }
  return v;
}

// The 'Git' row shows that the match is case-sensitive, and the mixed rows that one code widget
// among others is enough, whether it comes first or last.
TEST(ScreenReadings, CodeWidgetsByTheirExactKind) {
  const struct {
    std::vector<std::string> kinds;
    bool code;
  } cases[] = {
      {{"terminal", "files"}, true},   {{"terminal", "agent-panel"}, false}, {{}, false},
      {{"review-pack"}, true},         {{"Git"}, false},                     {{"release", "notes"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_code_widget(view_of("v", c.kinds)), c.code) << c.kinds.size();
  // Tied to the length of kCodeWidgets: adding a kind there means changing this number.
  EXPECT_EQ(code_widget_kinds().size(), 7u);
}

TEST(ScreenReadings, HandoffEdgesNameViewsThatCanSeatAnAgent) {
  using Edge = project::process::Edge;
  // Only 'planner' has an agent panel. 'board' and 'notes' exist without one, so they give
  // warnings, while 'review', 'ghost' and 'other' are absent and give refusals.
  const std::vector<View> views{view_of("planner", {"agent-panel", "records"}), view_of("board", {"records"}),
                                view_of("notes", {"terminal"})};
  const struct {
    std::vector<Edge> edges;
    std::vector<std::string> warnings;
    // Empty when the check should succeed, and then `warnings` is compared; otherwise the exact
    // refusal is, and `warnings` is not looked at.
    std::string refusal;
  } cases[] = {
      {{}, {}, ""},
      {{Edge{"planner", "planner", std::nullopt}}, {}, ""},
      {{Edge{"planner", "review", std::nullopt}},
       {},
       "handoff edge names to 'review', which is not a view of this project's layout — views: planner, board, notes"},
      {{Edge{"board", "notes", std::nullopt}},
       {"handoff edge names from 'board', which has no agent-panel — it cannot seat an agent",
        "handoff edge names to 'notes', which has no agent-panel — it cannot seat an agent"},
       ""},
      // The first edge that fails ends the check: the later one is not looked at.
      {{Edge{"ghost", "planner", std::nullopt}, Edge{"planner", "other", std::nullopt}},
       {},
       "handoff edge names from 'ghost', which is not a view of this project's layout — views: planner, board, notes"},
  };
  for (const auto& c : cases) {
    auto got = check_handoff_edges(c.edges, views);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.warnings);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.refusal);
    }
  }
}

TEST(ScreenReadings, TheCodeFolderIsGitAPlainFolderOrMissing) {
  testing::TempDir d;
  const fs::path repo = d / "repo", plain = d / "plain", tree = d / "tree";
  fs::create_directories(plain);
  // The empty commit gives `worktree add -b side` something to branch from. Name and email are
  // passed on the command line so that the commit does not depend on the machine's git settings.
  // The steps are joined by `&&`, so a failure in one shows in the exit code.
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "' && git -C '" + repo.string() +
                               "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && git -C '" +
                               repo.string() + "' worktree add -q '" + tree.string() + "' -b side")
                .code,
            0);
  // Guards the premise of the `tree` row: with a `.git` folder here, that row would only repeat
  // the `repo` one.
  ASSERT_TRUE(fs::is_regular_file(tree / ".git")) << "a worktree's .git is a file";
  const struct {
    std::string path;
    bool git;
    std::string text;
  } cases[] = {
      {repo.string(), true, repo.string()},
      {tree.string(), true, tree.string()},
      {plain.string(), false, plain.string() + " — a plain folder, not under version control (no git commands here)"},
      {(d / "gone").string(), false, (d / "gone").string() + " — missing, re-link it in Project ▸ Git"},
      {repo.string() + "/", true, repo.string() + "/"},
  };
  // The last row ends in a slash and expects it back, since the text is the path as given and not
  // a normalised one.
  for (const auto& c : cases) {
    const CodeFolder got = code_folder_status(c.path);
    EXPECT_EQ(got.git, c.git) << c.path;
    EXPECT_EQ(got.text, c.text);
  }
}

}  // namespace
}  // namespace rez::layout

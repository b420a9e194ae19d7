// The origin record of a terminal: its kind, title and label by the rules'
// order.
#include "terminals/terminal_origin/terminal_origin.hpp"

#include <gtest/gtest.h>

namespace rez::terminal_origin {
namespace {

TEST(TerminalOrigin, KindTitleAndLabel) {
  // The two rows that differ only in the flag show that it alone turns "seat" into
  // "orchestration". A seat that is set but empty still decides: kind "seat" and title "",
  // although run_name is "dev".
  struct Case {
    SpawnFacts s;
    bool orch;
    const char* kind;
    const char* title;
  } cases[] = {
      {{.id = "t1", .cwd = "/w/app", .seat = "w1", .target = "ssh:box"}, false, "ssh", "w1"},
      {{.id = "t1", .cwd = "/w/app", .target = "ssh"}, false, "tab", "app"},
      {{.id = "t1", .cwd = "/w/app", .seat = "w1"}, true, "orchestration", "w1"},
      {{.id = "t1", .cwd = "/w/app", .seat = "w1"}, false, "seat", "w1"},
      {{.id = "t1", .cwd = "/w/app", .view = "dock"}, false, "pane", "app"},
      {{.id = "t1", .cwd = "/w/app", .view = "main"}, false, "tab", "app"},
      {{.id = "t1", .cwd = "/w/app", .run_name = "dev"}, false, "run", "dev"},
      {{.id = "t1", .cwd = "/w/app", .run = true}, false, "run", "app"},
      {{.id = "t1", .cwd = "/", .title = ""}, false, "tab", "/"},
      {{.id = "t1", .cwd = "/w", .seat = "", .run_name = "dev"}, false, "seat", ""},
      {{.id = "t1", .cwd = "/w", .title = "Mine"}, false, "tab", "Mine"},
  };
  for (const auto& c : cases) {
    auto o = describe(c.s, c.orch);
    // kind is a std::string, so comparing it with a const char* compares the text, not the
    // pointers.
    EXPECT_EQ(o.kind, c.kind) << c.s.cwd;
    EXPECT_EQ(o.title, c.title) << c.s.cwd;
    // No row sets a label, so the id has to take its place.
    EXPECT_EQ(o.label, "t1");
  }
  // With a label set, the id "t2" must not replace it.
  SpawnFacts named{.id = "t2", .label = "Build", .generation = 3};
  EXPECT_EQ(describe(named, false).label, "Build");
  EXPECT_EQ(describe(named, false).generation, 3u);
}

}  // namespace
}  // namespace rez::terminal_origin

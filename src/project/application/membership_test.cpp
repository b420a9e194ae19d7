// Membership walks over hand-made trees: the nearest application wins, an
// exclusion cuts a subtree off, hand-made adds count only while they name an
// application, and broken trees end the walk.
#include "project/application/membership.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace app = rez::application;

namespace {

// Projects written as "id>parent" followed by mark flags: "+" an enabled
// mark, "~" a mark that is not enabled, "-" excluded, "@x" memberOf x.
struct Projects {
  std::deque<std::string> texts;
  std::vector<app::Entry> entries;
  Projects(const Projects&) = delete;
  Projects(Projects&&) = default;
  Projects(std::initializer_list<std::string_view> specs) {
    for (std::string_view s : specs) add(s);
  }
  void add(std::string_view s) {
    app::Entry e;
    const auto flags = s.find_first_of("+~-@");
    std::string_view head = s.substr(0, flags), marks = flags == s.npos ? "" : s.substr(flags);
    const auto gt = head.find('>');
    e.id = texts.emplace_back(head.substr(0, gt));
    if (gt != head.npos) e.parent = texts.emplace_back(head.substr(gt + 1));
    if (!marks.empty()) {
      app::Mark m;
      m.enabled = marks.find('+') != marks.npos;
      m.excluded = marks.find('-') != marks.npos;
      if (auto at = marks.find('@'); at != marks.npos) m.member_of = texts.emplace_back(marks.substr(at + 1));
      e.mark = m;
    }
    entries.push_back(e);
  }
  app::Table table() const { return app::Table(entries); }
};

std::string shown_membership(const std::optional<app::Membership>& m) {
  if (!m) return "none";
  return m->application_id + " " + std::string(app::via_word(m->via)) + (m->via_project ? " " + *m->via_project : "");
}

}  // namespace

TEST(ApplicationMembership, WalksUpToTheNearestApplicationOrAHandMadeAdd) {
  Projects p{"outer+",         "inner>outer+",  "leaf>inner",   "side>outer",     "cut>outer-",
             "below>cut",      "back>cut@other", "other+",       "stale>outer@side", "selfish>outer@selfish",
             "loose@other",    "x>y",           "y>x",          "feature~",       "gone>nowhere"};
  auto t = p.table();
  const std::pair<const char*, const char*> cases[] = {
      {"outer", "outer self"},
      {"inner", "inner self"},            // an application in an application is its own
      {"leaf", "inner nesting inner"},    // the nearer application wins
      {"side", "outer nesting outer"},
      {"cut", "none"},                    // excluded
      {"below", "none"},                  // below an exclusion
      {"back", "other explicit back"},    // its own add still counts
      {"stale", "outer nesting outer"},   // memberOf a project that is no application
      {"selfish", "outer nesting outer"}, // memberOf itself is ignored
      {"loose", "other explicit loose"},
      {"x", "none"},                      // a cycle
      {"feature", "none"},
      {"gone", "none"},                   // the parent is not in the list
      {"unknown", "none"},
  };
  for (auto [id, want] : cases) EXPECT_EQ(shown_membership(t.membership(id)), want) << id;

  EXPECT_EQ(t.members("outer"), (std::vector<std::string>{"outer", "side", "stale", "selfish"}));
  EXPECT_EQ(t.members("other"), (std::vector<std::string>{"other", "back", "loose"}));
  EXPECT_TRUE(t.members("side").empty());
  EXPECT_TRUE(t.members("feature").empty());
  EXPECT_TRUE(t.is_application("inner"));
  EXPECT_FALSE(t.is_application("feature"));
}

TEST(ApplicationMembership, ThirtyTwoStepsUpAtMost) {
  Projects p{"app+"};
  std::string parent = "app";
  for (int i = 1; i <= 40; ++i) {
    const std::string id = "n" + std::to_string(i);
    p.add(id + ">" + parent);
    parent = id;
  }
  auto t = p.table();
  EXPECT_EQ(shown_membership(t.membership("n32")), "app nesting app");
  EXPECT_EQ(shown_membership(t.membership("n33")), "none");
  EXPECT_EQ(t.members("app").size(), 33u);
}

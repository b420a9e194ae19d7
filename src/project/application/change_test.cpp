// Changes of application marks over a real projects root: what is stored,
// what is refused, and what the changelogs get.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/application/application.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"

namespace app = rez::application;
namespace pr = rez::project;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Runs each test on its own temporary projects root, as gtest builds a new fixture per test.
// Projects are saved straight to disk, changed through the functions under test, then read back as
// JSON text or changelog tool names.
class Marks : public ::testing::Test {
 protected:
  // Saves without going through set, so the starting mark is not checked against the list and no
  // application_set entry is journalled. The changelog expectations below count on that.
  void make(const std::string& id, std::optional<std::string> parent = std::nullopt,
            std::optional<app::ApplicationMeta> mark = std::nullopt) {
    pr::Project p;
    p.meta.id = id;
    p.meta.title = id;
    p.meta.domain = "coding";
    p.meta.parent_id = std::move(parent);
    p.meta.application = std::move(mark);
    // A failed ASSERT leaves just this helper; the test goes on and fails later on the missing
    // project.
    ASSERT_TRUE(pr::save(root(), p));
  }
  static app::ApplicationMeta application() {
    app::ApplicationMeta m;
    m.enabled = true;
    return m;
  }
  // The two words keep a project that cannot be read apart from one that has no mark.
  std::string mark_of(const std::string& id) {
    auto m = pr::get_meta(root(), id);
    if (!m) return "unreadable";
    return m->application ? json::write(json::to_value(*m->application)) : "none";
  }
  // Tool names in changelog order. A changelog that cannot be read gives an empty list, which
  // fails against the non-empty lists expected below.
  std::vector<std::string> tools(const std::string& id) {
    std::vector<std::string> out;
    auto all = rez::changelog::read_all(root(), id);
    if (all)
      for (const auto& e : *all) out.push_back(e.find("tool")->as_string());
    return out;
  }
  // Success gives an empty text, so a change that should have been refused fails the comparison
  // with its message.
  std::string error_of(const rez::Result<pr::Meta>& r) { return r ? "" : r.error().message; }
  const fs::path& root() const { return tmp.path(); }
  rez::testing::TempDir tmp;
};

// Sets one field and leaves the others absent, so a test shows the effect of that field alone.
app::Patch enabled(bool on) {
  app::Patch p;
  p.enabled = on;
  return p;
}
app::Patch member_of(std::string m) {
  app::Patch p;
  p.member_of = std::move(m);
  return p;
}

}  // namespace

TEST_F(Marks, SettingAMarkKeepsItsRules) {
  make("app", std::nullopt, application());
  // The mark is not enabled, so this project is a feature added by hand.
  app::ApplicationMeta hand;
  hand.member_of = "app";
  make("hand", std::nullopt, hand);
  app::ApplicationMeta with_sources = application();
  app::AppSource s;
  s.id = "s1";
  s.path = "/src";
  with_sources.sources.push_back(s);
  make("sourced", std::nullopt, with_sources);
  make("plain");

  // Turning it on drops memberOf, as an application cannot be a member by hand.
  ASSERT_TRUE(app::set(root(), "hand", enabled(true)));
  EXPECT_EQ(mark_of("hand"), R"({"enabled":true})");

  // The source keeps the mark from being empty, so it is stored with enabled false instead of
  // being removed.
  ASSERT_TRUE(app::set(root(), "sourced", enabled(false)));
  EXPECT_EQ(mark_of("sourced"), R"({"enabled":false,"sources":[{"id":"s1","kind":"folder","path":"/src","addedAt":""}]})");

  // The earlier add does not come back: it was erased when the project was turned on, so nothing
  // is left to store.
  ASSERT_TRUE(app::set(root(), "hand", enabled(false)));
  EXPECT_EQ(mark_of("hand"), "none");

  EXPECT_EQ(error_of(app::set(root(), "plain", member_of("plain"))), "a project cannot be added to itself");
  // sourced was turned off above, so it exists but no longer qualifies as an application.
  EXPECT_EQ(error_of(app::set(root(), "plain", member_of("sourced"))),
            "no such application: sourced (it must be a project marked as an application)");
  // enabled is applied before memberOf, so plain already counts as an application when the add is
  // checked.
  app::Patch both = member_of("app");
  both.enabled = true;
  EXPECT_EQ(error_of(app::set(root(), "plain", both)),
            "'plain' is an application itself: make it a feature first to add it to app");
  app::Patch out;
  out.excluded = true;
  EXPECT_EQ(error_of(app::set(root(), "app", out)), "'app' is an application itself: make it a feature to leave it out");
  EXPECT_EQ(error_of(app::set(root(), "nope", enabled(true))), "no such project: nope");
  // None of the refusals left a partial mark behind.
  EXPECT_EQ(mark_of("plain"), "none");

  // A feature may join another application.
  make("second", std::nullopt, application());
  // Works in one patch because enabled false is applied before the check on memberOf.
  app::Patch demote = member_of("app");
  demote.enabled = false;
  ASSERT_TRUE(app::set(root(), "second", demote));
  EXPECT_EQ(mark_of("second"), R"({"enabled":false,"memberOf":"app"})");

  // A patch that changes nothing writes nothing, but is journalled.
  const std::string before = rez::testing::read_file(root() / "second/project.json");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(app::set(root(), "second", app::Patch{}));
  EXPECT_EQ(rez::testing::read_file(root() / "second/project.json"), before);
  // One entry for the change to a feature and one for the empty patch; make added none.
  EXPECT_EQ(tools("second"), (std::vector<std::string>{"application_set", "application_set"}));
  auto all = rez::changelog::read_all(root(), "second");
  ASSERT_TRUE(all);
  // Fields the patch did not touch are journalled as null instead of being left out.
  EXPECT_EQ(json::write(*all->back().find("args")), R"({"enabled":null,"memberOf":null,"excluded":null,"scan":null})");
}

TEST_F(Marks, MembersComeBackByNestingOrByHandAndLeaveTheSameWay) {
  make("app", std::nullopt, application());
  // left is nested under app but marked as left out, so lifting that mark is all it needs to
  // return.
  app::ApplicationMeta out;
  out.excluded = true;
  make("left", "app", out);
  make("nested", "app");
  make("outsider");
  make("handkid", "app");

  auto back = app::add_member(root(), "app", "left");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(mark_of("left"), "none");  // back by nesting, no hand-made add
  // outsider has no parent, so nesting cannot bring it in and the add must be stored.
  ASSERT_TRUE(app::add_member(root(), "app", "outsider"));
  EXPECT_EQ(mark_of("outsider"), R"({"enabled":false,"memberOf":"app"})");
  // The two changelogs record different things: the member gets application_set, and the
  // application gets one entry for each member added, here left and outsider.
  EXPECT_EQ(tools("outsider"), (std::vector<std::string>{"application_set"}));
  EXPECT_EQ(tools("app"), (std::vector<std::string>{"application_member_added", "application_member_added"}));
  EXPECT_EQ(error_of(app::add_member(root(), "app", "app")), "the application's own project is already in it");
  // nested belongs to an application but is not one itself, so it cannot take members.
  EXPECT_EQ(error_of(app::add_member(root(), "nested", "outsider")),
            "no such application: nested (it must be a project marked as an application)");

  // Added by hand while nested too: the add goes, then it is left out.
  ASSERT_TRUE(app::set(root(), "handkid", member_of("app")));
  // Clearing the add still leaves handkid in through its parent, so a second step marks it as left
  // out.
  ASSERT_TRUE(app::remove_member(root(), "app", "handkid"));
  EXPECT_EQ(mark_of("handkid"), R"({"enabled":false,"excluded":true})");
  // There is no add to clear here, so one step is enough.
  ASSERT_TRUE(app::remove_member(root(), "app", "nested"));
  EXPECT_EQ(mark_of("nested"), R"({"enabled":false,"excluded":true})");
  // With the add gone nothing else holds outsider in, so the mark becomes empty and is removed.
  ASSERT_TRUE(app::remove_member(root(), "app", "outsider"));
  EXPECT_EQ(mark_of("outsider"), "none");
  // A repeated removal is refused, not quietly accepted.
  EXPECT_EQ(error_of(app::remove_member(root(), "app", "outsider")), "'outsider' is not a member of app");
  EXPECT_EQ(error_of(app::remove_member(root(), "app", "app")),
            "the application's own project cannot be removed from it: make it a feature instead");
  auto members = rez::projects::list_meta(root());
  ASSERT_TRUE(members);
  // The application counts as its own member; left stays because it came back by nesting, and the
  // three removed projects are gone.
  EXPECT_EQ(app::members(*members, "app"), (std::vector<std::string>{"app", "left"}));
}

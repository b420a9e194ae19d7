// Resolution of a project's layout over its type, the props merge and the
// reply's two read-time adjustments.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/config/types.hpp"
#include "project/layout/resolve.hpp"

namespace rez::layout {
namespace {

// Builds a type small enough to trace by hand. Views a, b and c each hold one widget, w_a, w_b and
// w_c, with a and b filed under section code and c under plan. The github view comes last, at
// index 3, with no section and no widgets.
config::ProjectType small_type_resolve() {
  config::ProjectType t;
  t.id = "t";
  t.label = "T";
  t.family = "coding";
  t.sections = {{"code", "Code", std::nullopt}, {"plan", "Plan", std::string("map")}};
  for (const char* id : {"a", "b", "c"}) {
    View v;
    v.id = id;
    v.label = std::string("View ") + id;
    v.section = std::string(id) == "c" ? "plan" : "code";
    v.widgets.push_back(Widget{std::string("w_") + id, "markdown", std::string("Title"), std::nullopt,
                               json::Object{{"text", "x"}}});
    t.views.push_back(std::move(v));
  }
  View gh;
  gh.id = "github";
  gh.label = "GitHub";
  t.views.push_back(std::move(gh));
  return t;
}

// Reads an overlay the way stored JSON is read, so the cases below can be written as text. It uses
// EXPECT because a function that returns a value cannot use ASSERT. A text that is not an overlay
// records a failure and the test goes on with an empty one.
LayoutOverlay overlay_resolve(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto o = json::from_value<LayoutOverlay>(*v);
  EXPECT_TRUE(o) << text << ": " << o.error().detail();
  return o ? *o : LayoutOverlay{};
}

std::vector<std::string> view_ids_resolve(const config::ProjectType& t) {
  std::vector<std::string> ids;
  for (const View& v : t.views) ids.push_back(v.id);
  return ids;
}

TEST(LayoutResolve, WithoutOverlayEverythingComesFromTheType) {
  auto r = build_for_project(small_type_resolve(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, small_type_resolve());
  EXPECT_EQ(json::write(r->sources.to_json()),
            R"({"views":{"a":"type","b":"type","c":"type","github":"type"},"widgets":{"a":{"w_a":"type"},"b":{"w_b":"type"},"c":{"w_c":"type"},"github":{}}})");
}

TEST(LayoutResolve, OverlayStepsInOrder) {
  // Each overlay is paired with the view ids it should leave, in order. An order list moves the
  // views it names to the front and the rest keep the type's order; an unknown id or a repeat, as
  // in x, b, b, is passed over. Removing a and adding it in one overlay succeeds because removal
  // runs first, and the new a lands after github. With base none, no view of the type is left.
  const struct {
    const char* overlay;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"views":{"order":["b"]}})", {"b", "a", "c", "github"}},
      {R"({"views":{"order":["x","b","b"]}})", {"b", "a", "c", "github"}},
      {R"({"views":{"remove":["a"],"add":[{"id":"a","label":"Mine"}]}})", {"b", "c", "github", "a"}},
      {R"({"base":"none","sections":[{"id":"s","label":"S"}],"views":{"add":[{"id":"n","label":"N","section":"s"}]}})",
       {"n"}},
  };
  for (const auto& c : cases) {
    LayoutOverlay o = overlay_resolve(c.overlay);
    auto r = build_for_project(small_type_resolve(), &o);
    ASSERT_TRUE(r) << c.overlay << ": " << r.error().message;
    EXPECT_EQ(view_ids_resolve(r->type), c.ids) << c.overlay;
  }
  // A view the overlay re-adds under a type id counts as the type's.
  LayoutOverlay readd = overlay_resolve(cases[2].overlay);
  EXPECT_EQ(build_for_project(small_type_resolve(), &readd)->sources.views.at("a"), "type");
  LayoutOverlay none = overlay_resolve(cases[3].overlay);
  auto r = build_for_project(small_type_resolve(), &none);
  EXPECT_EQ(r->sources.views.at("n"), "project");
  EXPECT_EQ(r->type.family, std::optional<std::string>("coding")) << "base none keeps the type's other settings";
}

TEST(LayoutResolve, PatchesSectionsAndWidgets) {
  LayoutOverlay o = overlay_resolve(R"({
    "sections":[{"id":"plan","label":"Planning"},{"id":"new","label":"New"}],
    "views":{"patch":{"a":{"label":"   ","icon":"star"},"b":{"icon":"","section":"new"},"zz":{"label":"Z"}},
             "hidden":{"c":true,"zz":false}},
    "widgets":{"a":{"add":[{"id":"w2","component":"markdown"}],"props":{"w_a":{"title":3,"text":null,"y":1}},
                    "order":["w2"]},
               "nope":{"remove":["x"]}}})");
  // The overlay also patches and hides view zz and edits widgets of view nope, neither of which
  // the type has. That the result still builds shows such entries are passed over, not refused.
  auto r = build_for_project(small_type_resolve(), &o);
  ASSERT_TRUE(r) << r.error().message;
  const auto& t = r->type;
  EXPECT_EQ(t.sections[1].label, "Planning");
  EXPECT_EQ(t.sections[1].icon, std::optional<std::string>("map")) << "an absent icon keeps the type's";
  EXPECT_EQ(t.sections[2].id, "new");
  EXPECT_EQ(t.views[0].label, "View a") << "a blank label changes nothing";
  EXPECT_EQ(t.views[0].icon, std::optional<std::string>("star"));
  // Section new exists only because the same overlay adds it. A section the result does not define
  // is refused by the type check, so sections have to be in place before that check runs.
  EXPECT_EQ(t.views[1].section, std::optional<std::string>("new"));
  EXPECT_TRUE(t.views[2].hidden);
  ASSERT_EQ(t.views[0].widgets.size(), 2u);
  // The widget order names just w2, so w2 moves ahead of w_a, the same rule as for views.
  EXPECT_EQ(t.views[0].widgets[0].id, "w2");
  const Widget& w = t.views[0].widgets[1];
  EXPECT_FALSE(w.title) << "a title that is not a text clears it";
  // The fixture gave w_a the prop text. The null removes it, y is added, and title goes to the
  // widget's own field and never into the props.
  EXPECT_EQ(json::write(w.props), R"({"y":1})");
  EXPECT_EQ(r->sources.widgets.at("a").at("w2"), "project");
  EXPECT_EQ(r->sources.widgets.at("a").at("w_a"), "type");
}

TEST(LayoutResolve, Refusals) {
  // The first two overlays are refused while adding, the third by the check on the finished type:
  // n is added without trouble, but its section is unknown.
  const struct {
    const char* overlay;
    const char* sentence;
  } cases[] = {
      {R"({"views":{"add":[{"id":"b","label":"B"}]}})",
       "view 'b' already exists in type 't' — patch it instead of adding it"},
      {R"({"widgets":{"a":{"add":[{"id":"w_a","component":"markdown"}]}}})",
       "widget 'w_a' already exists in view 'a' — set its props instead of adding it"},
      {R"({"views":{"add":[{"id":"n","label":"N","section":"nowhere"}]}})",
       "view 't/n' files under section 'nowhere', which 't' does not define. Known: code, plan."},
  };
  for (const auto& c : cases) {
    LayoutOverlay o = overlay_resolve(c.overlay);
    auto r = build_for_project(small_type_resolve(), &o);
    ASSERT_FALSE(r) << c.overlay;
    EXPECT_EQ(r.error().message, c.sentence);
  }
}

TEST(LayoutResolve, SetWidgetProps) {
  Widget w{"w", "markdown", std::string("Old"), std::nullopt, json::Object{{"x", 1}, {"k", "v"}}};
  // One merge covers the cases: title goes to its own field, y is new, the null removes x, and k,
  // which is not named, stays.
  set_widget_props(w, json::Object{{"title", "T"}, {"y", 1}, {"x", nullptr}});
  EXPECT_EQ(w.title, std::optional<std::string>("T"));
  EXPECT_EQ(json::write(w.props), R"({"k":"v","y":1})");
  set_widget_props(w, json::Object{{"title", nullptr}});
  EXPECT_FALSE(w.title);
}

TEST(LayoutReply, GithubAndSpaceLayer) {
  // Index 3 is github in the fixture; neither overlay used here moves it.
  auto hidden_github = [](const Result<Resolved>& r) { return r->type.views[3].hidden; };
  EXPECT_TRUE(hidden_github(layout_reply(small_type_resolve(), nullptr, false)));
  EXPECT_FALSE(hidden_github(layout_reply(small_type_resolve(), nullptr, true)));
  LayoutOverlay shown = overlay_resolve(R"({"views":{"hidden":{"github":false}}})");
  EXPECT_FALSE(hidden_github(layout_reply(small_type_resolve(), &shown, false)));
  auto r = layout_reply(small_type_resolve(), nullptr, false, nullptr);
  EXPECT_EQ(r->sources.views.at("github"), "type") << "the GitHub rule changes no source";

  // Section code hides a and b, then b's own entry shows b again. So b ends with the flag it began
  // with and keeps the source type, while a changed and becomes space. View c is in section plan,
  // which the map does not name.
  const std::map<std::string, bool> space{{"code", true}, {"b", false}};
  auto s = layout_reply(small_type_resolve(), nullptr, true, &space);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->type.views[0].hidden);
  EXPECT_FALSE(s->type.views[1].hidden) << "a view's own entry wins over its section's";
  EXPECT_EQ(s->sources.views.at("a"), "space");
  EXPECT_EQ(s->sources.views.at("b"), "type");
  EXPECT_EQ(s->sources.views.at("c"), "type");
}

}  // namespace
}  // namespace rez::layout

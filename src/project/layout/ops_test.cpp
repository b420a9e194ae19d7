// Layout operations over a copy of the overlay: the checks against the
// layout the earlier operations give, owned views edited in place, type
// views through the overlay's lists, and nothing half-applied.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/layout/ops.hpp"
#include "project/layout/resolve.hpp"

namespace rez::layout {
namespace {

// Three views filed under section code, each with two widgets named after it, and a section plan
// that no view uses. Removing code and removing plan therefore meet two different refusals below.
config::ProjectType small_type() {
  config::ProjectType t;
  t.id = "t";
  t.label = "T";
  t.sections = {{"code", "Code", std::nullopt}, {"plan", "Plan", std::nullopt}};
  for (const char* id : {"a", "b", "c"}) {
    View v;
    v.id = id;
    v.label = id;
    v.section = "code";
    v.widgets.push_back(Widget{std::string("w_") + id, "markdown", std::nullopt, std::nullopt, json::Object{}});
    v.widgets.push_back(Widget{std::string("x_") + id, "markdown", std::nullopt, std::nullopt, json::Object{}});
    t.views.push_back(std::move(v));
  }
  return t;
}

// Text that parses but does not read as operations fails the test and gives an empty list, so the
// test runs on with nothing to apply.
std::vector<LayoutOp> ops(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto o = ops_from_value(*v);
  EXPECT_TRUE(o) << text << ": " << (o ? "" : o.error().message);
  return o ? *o : std::vector<LayoutOp>{};
}

// Written as JSON, two overlays can be compared whole, and a failed check prints what they hold.
std::string overlay_text(const LayoutOverlay& o) { return json::write(json::to_value(o)); }

// Resolves the overlay over a fresh small_type and gives the ids in their final order. Hidden
// views are listed too, since hiding only sets a flag.
std::vector<std::string> view_ids_ops(const LayoutOverlay& o) {
  std::vector<std::string> ids;
  auto r = build_for_project(small_type(), &o);
  for (const View& v : r->type.views) ids.push_back(v.id);
  return ids;
}

// Each case pairs a list of operations with the exact sentence of its refusal, and the loop also
// checks that the overlay's text did not change.
TEST(LayoutOps, RefusalsLeaveTheOverlayAsItWas) {
  const struct {
    const char* ops;
    const char* sentence;
  } cases[] = {
      {R"([{"op":"addView","view":{"id":"a","label":"A"}}])", "view 'a' already exists in this layout"},
      {R"([{"op":"removeView","id":"zz"}])", "no such view 'zz' in this layout"},
      {R"([{"op":"hideView","id":"zz","hidden":true}])", "no such view 'zz' in this layout"},
      {R"([{"op":"moveView","id":"a"}])", "moveView needs one of before, after or index"},
      {R"([{"op":"moveView","id":"a","before":"a"}])", "no such view 'a' to move before"},
      {R"([{"op":"moveView","id":"a","after":"q"}])", "no such view 'q' to move after"},
      {R"([{"op":"addSection","section":{"id":"code","label":"C"}}])", "section 'code' already exists in this layout"},
      {R"([{"op":"patchSection","id":"q","patch":{}}])", "no such section 'q' in this layout"},
      {R"([{"op":"removeSection","id":"code"}])",
       "section 'code' still has the visible view 'c' filed under it — move, hide or remove the views first"},
      {R"([{"op":"removeSection","id":"plan"}])",
       "section 'plan' belongs to type 't' — an overlay can add or relabel a section but not remove one the type "
       "declares; use the type-level tools for that"},
      {R"([{"op":"addWidget","viewId":"a","widget":{"id":"w_a","component":"markdown"}}])",
       "widget 'w_a' already exists in view 'a'"},
      {R"([{"op":"removeWidget","viewId":"a","id":"q"}])", "no such widget 'q' in view 'a'"},
      {R"([{"op":"setWidgetProps","viewId":"q","id":"w","props":{}}])", "no such view 'q' in this layout"},
      // The first edit is undone with the refused second.
      {R"([{"op":"hideView","id":"a","hidden":true},{"op":"removeView","id":"zz"}])",
       "no such view 'zz' in this layout"},
      // Re-adding a type view the list removed brings the type's back.
      {R"([{"op":"removeView","id":"a"},{"op":"addView","view":{"id":"a","label":"A2"}}])",
       "view 'a' already exists in type 't' — patch it instead of adding it"},
  };
  for (const auto& c : cases) {
    LayoutOverlay o;
    // Starting with an order shows that a refusal keeps what was there, not just that it adds
    // nothing. It also makes the layout run c, a, b, which is why the refusal to remove section
    // code names view 'c'.
    o.views.order = {"c"};
    const std::string before = overlay_text(o);
    auto st = apply_ops(o, small_type(), ops(c.ops));
    ASSERT_FALSE(st) << c.ops;
    EXPECT_EQ(st.error().message, c.sentence) << c.ops;
    EXPECT_EQ(overlay_text(o), before) << c.ops;
  }
}

// A view the project added itself is changed inside views.add, so its edits leave no widget
// entries elsewhere in the overlay.
TEST(LayoutOps, OwnedViewsAreEditedInPlace) {
  LayoutOverlay o;
  // The widgets of v1 go from m to n, m when n is added at 0, then to m, n when m is moved to 0.
  ASSERT_TRUE(apply_ops(o, small_type(), ops(R"([
    {"op":"addView","view":{"id":"v1","label":"V","widgets":[{"id":"m","component":"markdown"}]}},
    {"op":"moveView","id":"v1","index":0},
    {"op":"hideView","id":"v1","hidden":true},
    {"op":"patchView","id":"v1","patch":{"label":"V2","icon":"x"}},
    {"op":"addWidget","viewId":"v1","widget":{"id":"n","component":"markdown"},"index":0},
    {"op":"setWidgetProps","viewId":"v1","id":"m","props":{"title":"T","k":1}},
    {"op":"moveWidget","viewId":"v1","id":"m","index":0}])")));
  ASSERT_EQ(o.views.add.size(), 1u);
  const View& v = o.views.add[0];
  EXPECT_TRUE(v.hidden);
  EXPECT_EQ(v.label, "V2");
  ASSERT_EQ(v.widgets.size(), 2u);
  EXPECT_EQ(v.widgets[0].id, "m");
  // The title key given among the props lands in the widget's own title field.
  EXPECT_EQ(v.widgets[0].title, std::optional<std::string>("T"));
  EXPECT_TRUE(o.widgets.empty()) << overlay_text(o);
  EXPECT_EQ(view_ids_ops(o), (std::vector<std::string>{"v1", "a", "b", "c"}));

  // Removing an owned view takes every entry naming it.
  o.views.hidden["v1"] = true;
  // The hidden entry and the patch are put in by hand, so the removal has more to clear than the
  // order that moveView left.
  o.views.patch["v1"] = ViewPatch{};
  ASSERT_TRUE(apply_ops(o, small_type(), ops(R"([{"op":"removeView","id":"v1"}])")));
  EXPECT_TRUE(o.views.add.empty());
  EXPECT_TRUE(o.views.hidden.empty());
  EXPECT_TRUE(o.views.patch.empty());
  // moveView had written the whole order v1, a, b, c; only v1 is taken out of it.
  EXPECT_EQ(o.views.order, (std::vector<std::string>{"a", "b", "c"}));
}

// Edits to views the type declares are kept as entries beside the type, which itself is never
// changed.
TEST(LayoutOps, TypeViewsGoThroughTheOverlay) {
  LayoutOverlay o;
  // An index past the end means last place: b at 99 gives c, a, b, and n at 7 goes after w_a and
  // x_a. View c has lost x_c by the time w_c moves, so its order holds w_c alone.
  ASSERT_TRUE(apply_ops(o, small_type(), ops(R"([
    {"op":"hideView","id":"a","hidden":false},
    {"op":"patchView","id":"b","patch":{"icon":""}},
    {"op":"moveView","id":"c","before":"a"},
    {"op":"moveView","id":"b","index":99},
    {"op":"addWidget","viewId":"a","widget":{"id":"n","component":"markdown"},"index":7},
    {"op":"setWidgetProps","viewId":"b","id":"w_b","props":{"x":null}},
    {"op":"removeWidget","viewId":"c","id":"x_c"},
    {"op":"moveWidget","viewId":"c","id":"w_c","index":5},
    {"op":"addSection","section":{"id":"new","label":"New"}},
    {"op":"patchSection","id":"code","patch":{"label":"Source"}}])")));
  // The false for a and the null for x are kept as written, because both mean something on
  // resolution: false shows a view, null erases a prop. The relabelled type section becomes an
  // entry of its own in sections.
  EXPECT_EQ(overlay_text(o),
            R"({"base":"type","sections":[{"id":"new","label":"New"},{"id":"code","label":"Source"}],)"
            R"("views":{"hidden":{"a":false},"patch":{"b":{"icon":""}},"order":["c","a","b"]},)"
            R"("widgets":{"a":{"add":[{"id":"n","component":"markdown"}],"order":["w_a","x_a","n"]},)"
            R"("b":{"props":{"w_b":{"x":null}}},"c":{"remove":["x_c"],"order":["w_c"]}}})");
  // A removed section that only hidden views file under, with base none.
  LayoutOverlay none;
  // With base none the type's sections are out of the layout, so s belongs to the overlay and may
  // be removed.
  none.base = LayoutBase::None;
  none.sections = {{"s", "S", std::nullopt}};
  View h;
  h.id = "h";
  h.label = "H";
  h.section = "s";
  // Only visible views hold a section in place; were h visible, this would be the refusal that
  // section code meets above.
  h.hidden = true;
  none.views.add.push_back(h);
  EXPECT_TRUE(apply_ops(none, small_type(), ops(R"([{"op":"removeSection","id":"s"}])")));
  EXPECT_TRUE(none.sections.empty());
}

TEST(LayoutOps, ResetAndEmptyList) {
  LayoutOverlay o;
  o.widgets["a"] = WidgetOps{};
  o.views.hidden["a"] = true;
  // Even a list with no operations tidies the overlay: the entry for a with nothing in it goes,
  // while the hidden entry stays.
  ASSERT_TRUE(apply_ops(o, small_type(), {}));
  EXPECT_TRUE(o.widgets.empty()) << "empty widget entries are dropped";
  EXPECT_EQ(o.views.hidden.size(), 1u);
  ASSERT_TRUE(apply_ops(o, small_type(), ops(R"([{"op":"reset"}])")));
  EXPECT_TRUE(is_empty(o));
}

// An unknown word is refused while the list is being read, before there is an operation to apply
// to an overlay.
TEST(LayoutOps, UnknownOperationIsARecordError) {
  auto v = json::parse(R"([{"op":"explode"}])");
  auto o = ops_from_value(*v);
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().message.find("unknown variant `explode`"), std::string::npos) << o.error().message;
}

}  // namespace
}  // namespace rez::layout

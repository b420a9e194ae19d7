/*
 * Tests the layout records and the preset data shipped with the program: how the records read and
 * write as JSON, how a patch changes a view, and what the presets contain. Some tests hold exact
 * tables of ids, labels and order, so a change to the shipped data needs the same change here.
 * Others check rules that hold for every builtin preset, such as unique ids and references that
 * resolve. The rest cover how an alias preset is filled from its base, which errors bad preset
 * text gives, and the frozen preset file.
 */
#include "v2/layout_records/layout.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"

namespace rez::layout {
namespace {

TEST(LayoutRecords, ReadAndWriteAsTheCaseFileSays) {
  rez::testing::RecordCases cases;
  cases.add<View>("View").add<SectionSpec>("SectionSpec").add<LayoutOverlay>("LayoutOverlay").add<Preset>("Preset");
  cases.add<FrozenPreset>("FrozenPreset");
  // The lower bound keeps the test from passing on a case file that has been emptied or cut short.
  EXPECT_GT(cases.run("src/project/layout/testdata/records.txt"), 25);
}

// The rows show three rules of patch_view. A key that is not in the patch leaves its field alone.
// A label made only of blanks, the no-break space included, is ignored, so the view keeps "Old".
// An empty icon, section or badge clears the field.
TEST(LayoutRecords, PatchingAView) {
  struct Case {
    const char* patch;
    const char* out;
  } cases[] = {
      {R"({})", R"({"id":"v","label":"Old","icon":"i","badge":"b","section":"s","widgets":[]})"},
      {R"({"label":"New","icon":"j"})", R"({"id":"v","label":"New","icon":"j","badge":"b","section":"s","widgets":[]})"},
      {R"({"label":" \u00a0 "})", R"({"id":"v","label":"Old","icon":"i","badge":"b","section":"s","widgets":[]})"},
      {R"({"icon":"","section":"","badge":""})", R"({"id":"v","label":"Old","widgets":[]})"},
      {R"({"section":"plan","badge":"openAsks"})",
       R"({"id":"v","label":"Old","icon":"i","badge":"openAsks","section":"plan","widgets":[]})"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh view, so no row depends on the one before it.
    View v{.id = "v", .label = "Old", .icon = "i", .badge = "b", .section = "s"};
    auto p = json::read<ViewPatch>(c.patch);
    ASSERT_TRUE(p) << c.patch;
    patch_view(*p, v);
    // Comparing the written text also pins the key order, and shows that cleared fields and a
    // false `hidden` are left out of the JSON.
    EXPECT_EQ(compact(v), c.out) << c.patch;
  }
}

// The shipped catalogue as the window and the project types see it.
struct ViewRow {
  const char* id;
  const char* label;
  const char* section;
  bool hidden;
};
// The rows are compared with the coding preset by position, so their order counts as much as their
// content. The label is often not the id: `prd` shows as "Spec", `scope` as "Ideas" and `talk` as
// "Conversation".
constexpr ViewRow kCodingViews[] = {
    {"overview", "Overview", "overview", false},
    {"tasks", "Tasks", "plan", false},
    {"prd", "Spec", "plan", false},
    {"decisions", "Decisions", "plan", false},
    {"technology", "Technology", "plan", false},
    {"scope", "Ideas", "plan", true},
    {"brainstorm", "Brainstorm", "plan", false},
    {"review", "Spec review", "plan", true},
    {"outline-graph", "Graph", "plan", true},
    {"project", "Outline", "plan", true},
    {"theme", "Theme", "design", false},
    {"styling", "Screens & styling", "design", false},
    {"design-page", "Design page", "design", false},
    {"design-components", "Components", "design", false},
    {"git", "Git", "code", false},
    {"repos", "Repositories", "code", false},
    {"github", "GitHub", "code", false},
    {"files", "Files", "code", false},
    {"preview", "Preview", "code", false},
    {"code-search", "Code search", "code", false},
    {"knowledge-graph", "Knowledge graph", "code", true},
    {"deployments", "Deployments", "ship", false},
    {"pipeline", "Pipeline", "ship", false},
    {"bindings", "Connect", "ship", true},
    {"health", "Health", "ship", true},
    {"checks", "Checks", "ship", true},
    {"code-review", "Code review", "ship", true},
    {"verify", "Verify", "ship", true},
    {"release", "Release", "ship", true},
    {"agents", "Agents", "ai", false},
    {"memory", "Memory", "ai", false},
    {"skills", "Skills", "ai", false},
    {"mcp", "MCP", "ai", false},
    {"instructions", "Charter", "ai", true},
    {"knowledge", "Knowledge", "ai", true},
    {"talk", "Conversation", "ai", true},
    {"reference", "Reference", "ai", true},
};

// No comma follows the last item, so {"a","b"} gives "a,b". An empty list gives "", which is how
// the table below writes the stages of `blank`.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

TEST(ShippedPresets, TheTenPresetsInOrderWithTheirStages) {
  struct Row {
    const char* id;
    const char* label;
    const char* profile;
    const char* stages;
  } rows[] = {
      {"coding", "Coding", "full", "charter,brainstorm,specReview,design,build,checks,codeReview,verify,release,maintain"},
      {"coding-full", "Full", "full", "charter,brainstorm,specReview,design,build,checks,codeReview,verify,release,maintain"},
      {"coding-fast", "Fast lane", "fast", "build,checks,release"},
      {"coding-prototype", "Prototype", "prototype", "brainstorm,specReview,build,checks"},
      {"web-product", "Web product", "web-product", "charter,brainstorm,specReview,design,build,checks,codeReview,verify,release,maintain"},
      {"tauri-product", "Tauri product", "tauri-product", "charter,brainstorm,specReview,design,build,checks,codeReview,verify,release,maintain"},
      {"flutter-stack-process", "Flutter stack", "flutter-stack", "charter,brainstorm,specReview,design,build,checks,codeReview,verify,release,maintain"},
      {"convex-stack-process", "Convex stack", "convex-stack", "charter,brainstorm,specReview,design,build,checks,codeReview,verify,release,maintain"},
      {"supabase-stack-process", "Supabase stack", "supabase-stack", "charter,brainstorm,specReview,design,build,checks,codeReview,verify,release,maintain"},
      {"blank", "Blank", "blank", ""},
  };
  const auto& all = builtin_presets();
  // This has to be an ASSERT: the loop uses one index for both lists and would read past the end
  // of `rows` if there were more presets than rows.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Preset& p = all[i];
    EXPECT_EQ(p.id, rows[i].id);
    EXPECT_EQ(p.label, rows[i].label) << p.id;
    EXPECT_TRUE(p.builtin) << p.id;
    EXPECT_EQ(p.family, "coding") << p.id;
    EXPECT_FALSE(p.description.empty()) << p.id;
    EXPECT_EQ(p.legacy, p.id == "coding-full") << p.id;
    // Positions 1 to 8 are aliases; the first, `coding`, and the last, `blank`, stand on their
    // own.
    EXPECT_EQ(p.alias_of.has_value(), i > 0 && i < 9) << p.id;
    const json::Value* profile = p.process.find("profile");
    ASSERT_TRUE(profile && profile->is_string()) << p.id;
    // The profile is its own name and need not equal the id: `coding` has the profile "full", and
    // `flutter-stack-process` has "flutter-stack".
    EXPECT_EQ(profile->as_string(), rows[i].profile) << p.id;
    // `coding-fast` and `coding-prototype` have shorter stage lists of their own, while the
    // product and stack presets go through the same ten stages as `coding`.
    EXPECT_EQ(joined(p.stage_ids()), rows[i].stages) << p.id;
  }
  EXPECT_TRUE(all[0].description.starts_with(
      "Six sections — Overview, Plan & scope, Design, Code, Ship, AI — over the whole delivery process."));
}

TEST(ShippedPresets, CodingDeclaresItsSectionsViewsAndCollections) {
  auto coding = builtin_preset("coding");
  ASSERT_TRUE(coding);
  std::string sections;
  // A section without an icon would show up as "-" in the text, so the comparison also proves that
  // each one has an icon.
  for (const auto& s : coding->sections) sections += s.id + " " + s.label + " " + s.icon.value_or("-") + ";";
  EXPECT_EQ(sections,
            "overview Overview gauge;plan Plan & scope compass;design Design palette;code Code code;ship Ship rocket;"
            "ai AI sparkles;");
  // The sizes must agree before the loop, which indexes kCodingViews with the position of the
  // view.
  ASSERT_EQ(coding->views.size(), std::size(kCodingViews));
  for (std::size_t i = 0; i < coding->views.size(); ++i) {
    const View& v = coding->views[i];
    EXPECT_EQ(v.id, kCodingViews[i].id);
    EXPECT_EQ(v.label, kCodingViews[i].label) << v.id;
    // The section is optional in the record. An unset one is compared as "" and so fails against
    // the table, where every row names a section.
    EXPECT_EQ(v.section.value_or(""), kCodingViews[i].section) << v.id;
    EXPECT_EQ(v.hidden, kCodingViews[i].hidden) << v.id;
    EXPECT_TRUE(v.icon) << v.id;
    EXPECT_GE(v.widgets.size(), 1u) << v.id;
    EXPECT_LE(v.widgets.size(), 5u) << v.id;
    // Only two views carry a badge: `tasks` with openTasks and `talk` with openAsks. For the
    // others the badge must be unset or empty.
    EXPECT_EQ(v.badge.value_or(""), v.id == "tasks" ? "openTasks" : v.id == "talk" ? "openAsks" : "") << v.id;
  }
  EXPECT_EQ(joined(coding->collection_ids()), "charter,design,adr,screens,releases,bugs,debt,changes");
  for (const json::Value& c : coding->collections)
    for (const char* k : {"label", "item", "fields", "status", "order", "hints"})
      EXPECT_TRUE(c.find(k)) << json::write(*c.find("id")) << " lacks " << k;
  const json::Value& process = coding->process;
  std::string checks;
  // The "!" marks a check whose spec has the key `required`, whatever its value. So `build` and
  // `test` are marked, while `lint` and `typecheck` are not.
  for (const auto& [id, spec] : process.find("checks")->as_object())
    checks += id + (spec.find("required") ? "!" : "") + ",";
  EXPECT_EQ(checks, "build!,lint,test!,typecheck,");
  EXPECT_EQ(json::write(*process.find("floors")), R"({"a11y":"serious","perf":{"lcpMs":2500}})");
  EXPECT_EQ(process.find("dod")->as_array().size(), 4u);
  EXPECT_EQ(process.find("handoffs")->as_array().size(), 10u);

  auto blank = builtin_preset("blank");
  ASSERT_TRUE(blank);
  std::string blank_views;
  // A hidden view would add "(hidden)" to the text, so the expected list also says that `blank`
  // hides none of its views.
  for (const auto& v : blank->views) blank_views += v.id + (v.hidden ? "(hidden)" : "") + ",";
  EXPECT_EQ(blank_views, "overview,tasks,git,files,preview,agents,skills,mcp,reference,");
  ASSERT_EQ(blank->sections.size(), 4u);
  EXPECT_EQ(blank->sections[1].label, "Plan");
  EXPECT_TRUE(blank->collections.empty());
}

// What the data must hold together: the views a stage or a hand-off names
// exist, hand-offs join views that seat an agent, the checks a stage names
// are declared, widget ids are unique and every view is filed under one of
// the preset's sections.
TEST(ShippedPresets, EveryPresetHoldsTogether) {
  for (const Preset& p : builtin_presets()) {
    // The sets are made anew for each preset: ids must be unique within one preset, but two
    // presets may use the same ones, as an alias and its base do.
    std::set<std::string> sections, views, seated;
    for (const auto& s : p.sections) EXPECT_TRUE(sections.insert(s.id).second) << p.id << " " << s.id;
    for (const View& v : p.views) {
      // insert() reports false in `second` when the id is already there, which makes a duplicate
      // fail. The same call fills the set that the stages are checked against after the loop.
      EXPECT_TRUE(views.insert(v.id).second) << p.id << " " << v.id;
      // ASSERT, because the next line dereferences the optional section.
      ASSERT_TRUE(v.section) << p.id << " " << v.id;
      EXPECT_TRUE(sections.contains(*v.section)) << p.id << " " << v.id;
      // Widget ids need to be unique only inside their own view.
      std::set<std::string> widget_ids;
      for (const Widget& w : v.widgets) {
        EXPECT_TRUE(widget_ids.insert(w.id).second) << p.id << " " << v.id << " " << w.id;
        if (w.component == "agent-panel") {
          // A view counts as seating an agent when it holds an agent-panel widget, and that widget
          // must say which role it plays. The hand-off check below uses this set instead of
          // `views`.
          seated.insert(v.id);
          EXPECT_TRUE(w.props.find("role")) << p.id << " " << w.id;
        }
      }
    }
    // May be null. A stage that names a check then fails the expectation below, since the pointer
    // is tested before it is used.
    const json::Value* checks = p.process.find("checks");
    if (const json::Value* stages = p.process.find("stages"))
      for (const json::Value& s : stages->as_array()) {
        // Stages refer to views by id, so this runs only after the loop above has collected all
        // the views of the preset. A preset without `stages` skips the block.
        EXPECT_TRUE(views.contains(s.find("viewId")->as_string())) << p.id << " " << json::write(s);
        if (const json::Value* names = s.find("checks")) {
          for (const json::Value& n : names->as_array())
            EXPECT_TRUE(checks && checks->find(n.as_string())) << p.id << " " << n.as_string();
        }
      }
    if (const json::Value* edges = p.process.find("handoffs")) {
      // Both ends of a hand-off are view ids, and both must be seated: a view that exists but has
      // no agent-panel is not enough.
      for (const json::Value& e : edges->as_array())
        for (const char* end : {"from", "to"})
          EXPECT_TRUE(seated.contains(e.find(end)->as_string())) << p.id << " " << json::write(e);
    }
  }
}

TEST(ShippedPresets, AnAliasTakesWhatItLeavesOutFromItsBase) {
  auto coding = builtin_preset("coding");
  auto full = builtin_preset("coding-full");
  auto fast = builtin_preset("coding-fast");
  ASSERT_TRUE(coding && full && fast);
  // `coding-full` has a label and a description of its own; its family, sections, views,
  // collections and process must equal those of `coding`.
  EXPECT_EQ(full->label, "Full");
  EXPECT_NE(full->description, coding->description);
  EXPECT_EQ(full->family, coding->family);
  EXPECT_EQ(full->sections, coding->sections);
  EXPECT_EQ(full->views, coding->views);
  EXPECT_EQ(full->collections, coding->collections);
  EXPECT_EQ(full->process, coding->process);
  // The link to the base is kept after the alias has been filled in, so a resolved preset can
  // still be told from its base.
  EXPECT_EQ(full->alias_of, "coding");
  EXPECT_EQ(fast->views, coding->views);
  // `coding-fast` brings its own process but still takes its views from the base, so each part is
  // inherited separately.
  EXPECT_NE(fast->process, coding->process);

  // The lookup by name is exact: a trailing space or a capital letter finds nothing, and neither
  // does no name at all. "blank" is refused here too, although builtin_preset finds it by id.
  EXPECT_EQ(preset_by_name("coding")->id, "coding");
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"coding "},
        std::optional<std::string_view>{"Coding"}, std::optional<std::string_view>{"blank"}})
    EXPECT_FALSE(preset_by_name(name)) << name.value_or("(none)");
  EXPECT_FALSE(builtin_preset("nope"));
}

// Text that does not parse, an entry without a label and an alias whose base cannot be used are
// errors. A `presets` that is absent or is not a list gives zero presets instead. Two aliases that
// name each other get the same message as an unknown base, reported for the first of them. In the
// last row `b` inherits the family "rez" but keeps its own empty list of views: a key that is
// present counts as given, even when it is empty.
TEST(ShippedPresets, AShippedTextThatCannotBeUsedSaysWhy) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"{", "layout-presets.json (bundled) does not parse: EOF while parsing an object at line 1 column 1"},
      {R"({"presets":[{"id":"a","label":"A"},{"id":"b","label":"B","aliasOf":"c"}]})",
       "layout-presets.json (bundled): 'b' is an alias of 'c', which the file does not define"},
      {R"({"presets":[{"id":"a","label":"A","aliasOf":"b"},{"id":"b","label":"B","aliasOf":"a"}]})",
       "layout-presets.json (bundled): 'a' is an alias of 'b', which the file does not define"},
      {R"({"presets":[{"id":"a"}]})", "layout-presets.json (bundled) does not parse: missing field `label`"},
      {R"({"presets":7})", "0 presets"},
      {R"({})", "0 presets"},
      {R"({"presets":[{"id":"a","label":"A","family":"rez","views":[{"id":"v","label":"V"}]},
                      {"id":"b","label":"B","aliasOf":"a","views":[]}]})",
       "2 presets; b: family rez, 0 views"},
  };
  for (const auto& c : cases) {
    auto r = parse_shipped_presets(c.text);
    std::string got;
    if (!r)
      got = r.error().message;
    else {
      got = std::to_string(r->size()) + " presets";
      // Only the last row yields two presets, and there the family and the view count of the
      // second show what the alias took over.
      if (r->size() == 2)
        got += "; b: family " + (*r)[1].family + ", " + std::to_string((*r)[1].views.size()) + " views";
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

// The frozen coding preset the workspace upgrade copies views from: the
// sections before the six, the 28 views in their order, and the widget lists
// the upgrade steps compare against.
TEST(FrozenCodingPreset, HoldsTheViewsTheUpgradeCopies) {
  auto doc = json::parse(rez::testing::read_file(rez::testing::source_dir() / "data/layout/coding-full-pre-077.json"));
  ASSERT_TRUE(doc);
  std::string sections;
  for (const json::Value& s : doc->find("sections")->as_array())
    sections += json::from_value<SectionSpec>(s)->id + ",";
  EXPECT_EQ(sections, "ai,uiux,planning,tech,");
  std::string ids;
  std::map<std::string, View> views;
  for (const json::Value& v : doc->find("views")->as_array()) {
    auto view = json::from_value<View>(v);
    // ASSERT, because the view is dereferenced right after; the message prints the JSON that did
    // not read.
    ASSERT_TRUE(view) << json::write(v);
    ids += view->id + ",";
    // None of the frozen views is hidden, unlike in today's `coding`, where for example `scope`
    // and `review` are.
    EXPECT_FALSE(view->hidden) << view->id;
    // Kept by id for the lookups below; the order of the file is already held in `ids`, since the
    // map sorts its keys.
    views[view->id] = *view;
  }
  EXPECT_EQ(ids,
            "agents,instructions,skills,mcp,knowledge,talk,memory,reference,scope,brainstorm,prd,technology,tasks,"
            "review,outline-graph,styling,git,files,preview,bindings,checks,code-review,verify,release,health,project,"
            "knowledge-graph,code-search,");
  // Writes a view as one line: its section, then id=component for each widget in order, with the
  // props as JSON when there are some. An unknown id makes an empty view in the map and gives
  // "-:", which fails the comparison.
  auto shape = [&](const char* id) {
    std::string s = views[id].section.value_or("-") + ":";
    for (const Widget& w : views[id].widgets) s += " " + w.id + "=" + w.component + (w.has_props() ? json::write(w.props) : "");
    return s;
  };
  EXPECT_EQ(shape("technology"),
            R"(planning: v_technology_main=technology{"agentPanel":false} v_technology_agent=agent-panel{"role":"planning-technology","height":200})");
  EXPECT_EQ(shape("styling"),
            R"(uiux: v_styling_main=styling{"agentPanel":false} v_styling_agent=agent-panel{"role":"ui-ux","height":200})");
  EXPECT_EQ(shape("prd"),
            R"(planning: v_prd_main=prd-outline v_prd_gate=gate{"stage":"specReview"} v_prd_agent=agent-panel{"role":"planning-prd","height":200})");
  // Only the first 24 characters are compared, exactly the length of the expected text, so props
  // or widgets that come after it are not pinned.
  EXPECT_EQ(shape("agents").substr(0, 24), "ai: v_agents_main=agents");
  for (const char* id : {"git", "files", "preview", "bindings", "checks", "code-review", "verify", "release", "health",
                         "project", "knowledge-graph", "code-search"})
    EXPECT_EQ(views[id].section, "tech") << id;
  // These labels differ from the ones the coding preset has today, which are "Ideas", "Spec" and
  // "Screens & styling".
  EXPECT_EQ(views["scope"].label, "Scoping");
  EXPECT_EQ(views["prd"].label, "PRD");
  EXPECT_EQ(views["styling"].label, "Styling");
}

}  // namespace
}  // namespace rez::layout

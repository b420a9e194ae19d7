/*
 * Checks the component catalogue from two sides: the JSON it serves, and whether the shipped
 * layouts place only components it can draw. The first test compares catalogue rows, with and
 * without the retired components, to written-out counts and texts. The second looks up each placed
 * widget by its component name and holds its props against that component's schema. It covers the
 * builtin presets and a frozen preset read from the source tree, so the data directory must be
 * there at run time.
 */
#include "v2/layout_records/components.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::layout {
namespace {

TEST(Components, TheCatalogueAsServed) {
  // The flag decides whether retired components are in the list: 83 rows with them, 76 without,
  // and the difference is the seven ids joined into `retired` below.
  const json::Value all = component_catalogue(true);
  const json::Value listed = component_catalogue(false);
  ASSERT_EQ(all.as_array().size(), 83u);
  ASSERT_EQ(listed.as_array().size(), 76u);
  for (const json::Value* list : {&all, &listed}) {
    const json::Array& rows = list->as_array();
    EXPECT_EQ(rows[0].find("component")->as_string(), "records");
    // Index 25 must hold the same component in both lists, so no retired component may come before
    // `agents`; one placed earlier would shift it in only one of them.
    EXPECT_EQ(rows[25].find("component")->as_string(), "agents");
    std::string keys;
    for (const auto& [k, v] : rows[0].as_object()) keys += k + ",";
    EXPECT_EQ(keys, "component,placement,summary,props,propsSchema,atomic,");
    std::size_t atomic = 0;
    for (const json::Value& r : rows) atomic += r.find("atomic")->as_bool();
    // The count is the same with and without the retired rows, so none of the retired components
    // is atomic.
    EXPECT_EQ(atomic, 25u);
  }
  std::string retired;
  for (const Component& c : components())
    if (is_retired(c)) retired += c.component + ",";
  EXPECT_EQ(retired, "board-control,bench-eyes,camera,serial-log,code-editor,visuals,parts-list,");
  for (const json::Value& r : listed.as_array())
    EXPECT_FALSE(r.find("summary")->as_string().starts_with("Removed")) << json::write(r);

  std::map<std::string, const json::Value*> by_id;
  // The map points into `all`, which is const and lives to the end of the test, so the pointers
  // stay valid.
  for (const json::Value& r : all.as_array()) by_id[r.find("component")->as_string()] = &r;
  struct Row {
    const char* id;
    const char* placement;
    const char* props;        // the props text, or "" for a JSON Schema
    const char* schema;       // the propsSchema written out, or "" to skip
    const char* summary_start;
  } rows[] = {
      {"agents", "both", "—", "null",
       "Coding agents running in REZ's terminals: state (idle/working/blocked/done) and how it is known, transcript, "
       "prompt box and stop."},
      {"gate", "view", R"j({"type":"object","properties":{"stage":{"type":"string","description":"the stage id (required)"}}})j",
       R"j({"type":"object","properties":{"stage":{"type":"string","description":"the stage id (required)"}}})j",
       "N of M and open/closed for one process stage, with the stage's hardness."},
      {"records", "view", "", "",
       "Any collection — builtin or custom — as cards, a list, a board or a table, from the schema GET "
       "/api/projects/:id/collections serves"},
      {"step-header", "view", "—", "null", "'Step 3 of 7' plus the step title."},
      {"board-control", "rail", "—", "null",
       "Removed in REZ 0.5.2 with the electronics and woodworking types (50.82-T10): nothing draws it; the id stays "
       "known only so an older document still loads."},
      {"camera", "rail", "defaultUrl?: string", "null", "Removed in REZ 0.5.2"},
      {"markdown", "both", "text: string (markdown-ish), title?: string", "null", ""},
      {"blocks", "view", "blocks: Block[]", "null", ""},
      {"doc", "both", "path: string (e.g. 'scoping.md'), title?: string, placeholder?: string", "null", ""},
      {"project-tree", "rail", "—", "null", "Every project, grouped and collapsible by project type."},
  };
  for (const auto& r : rows) {
    const json::Value& c = *by_id.at(r.id);
    EXPECT_EQ(c.find("placement")->as_string(), r.placement) << r.id;
    if (*r.props) {
      EXPECT_EQ(c.find("props")->as_string(), r.props) << r.id;
    }
    // For `gate` the props text is itself a JSON Schema and propsSchema is the same object; where
    // the props are plain words or a dash, propsSchema is null.
    if (*r.schema) {
      EXPECT_EQ(json::write(*c.find("propsSchema")), r.schema) << r.id;
    }
    // An empty summary_start matches whatever the summary is, so `markdown`, `blocks` and `doc`
    // have no check on their summary.
    EXPECT_TRUE(c.find("summary")->as_string().starts_with(r.summary_start)) << r.id;
  }
  const json::Value* records = by_id.at("records")->find("propsSchema");
  EXPECT_EQ(json::write(*records->find("properties")->find("presentation")->find("enum")),
            R"(["cards","list","board","table"])");
}

// Every widget the shipped presets and the frozen coding preset place is a
// component the screen can draw, in a view, and the props of an atomic one
// have the types its schema gives.
TEST(Components, EveryShippedWidgetIsDrawable) {
  std::map<std::string, const Component*> by_id;
  for (const Component& c : components()) by_id[c.component] = &c;
  auto check = [&](const std::string& where, const View& v) {
    for (const Widget& w : v.widgets) {
      auto it = by_id.find(w.component);
      // ASSERT leaves only the lambda: the other widgets of this view are skipped, but the next
      // views are still checked.
      ASSERT_NE(it, by_id.end()) << where << " " << w.id << " " << w.component;
      const Component& c = *it->second;
      EXPECT_FALSE(is_retired(c)) << where << " " << w.id;
      EXPECT_NE(c.placement, "rail") << where << " " << w.id;
      const json::Value schema = props_schema(c);
      // A component that is not atomic, or has no schema, is checked only for being known, not
      // retired and not bound to the rail.
      if (!c.atomic || schema.is_null()) continue;
      for (const auto& [name, value] : w.props.as_object()) {
        const json::Value* prop = schema.find("properties")->find(name);
        ASSERT_TRUE(prop) << where << " " << w.id << " has no prop " << name;
        const std::string& type = prop->find("type")->as_string();
        // Only these five schema types can fit. A prop declared with another one, such as
        // "number", fails here until a case for it is added.
        const bool fits = (type == "string" && value.is_string()) || (type == "boolean" && value.is_bool()) ||
                          (type == "integer" && value.is_integer()) || (type == "array" && value.is_array()) ||
                          (type == "object" && value.is_object());
        EXPECT_TRUE(fits) << where << " " << w.id << "." << name << " is not " << type;
      }
    }
  };
  for (const Preset& p : builtin_presets())
    for (const View& v : p.views) check(p.id + "/" + v.id, v);
  auto frozen = json::parse(rez::testing::read_file(rez::testing::source_dir() / "data/layout/coding-full-pre-077.json"));
  ASSERT_TRUE(frozen);
  for (const json::Value& v : frozen->find("views")->as_array()) check("frozen/" + v.find("id")->as_string(), *json::from_value<View>(v));
}

}  // namespace
}  // namespace rez::layout

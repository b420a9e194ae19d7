/*
 * Covers which process a project document resolves to, how stages and hand-offs are fitted to a
 * list of views, and which message a bad document gets before it is saved. Most tests are tables
 * of JSON text going in and text coming out, so the comparisons also pin down the order of members
 * and entries. The last test fills the process-wide layout hooks and empties them again at its
 * end, so the other tests run without them.
 */
#include "project/process_doc/process_document.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/state/state.hpp"
#include "project/process_doc/validate.hpp"

namespace rez::api {
namespace {

TEST(ProcessDocument, OwnProcessOrInheritedDefault) {
  // No project is expected to load from this root, so the process in the JSON passed in is the one
  // that counts.
  auto st = state::make("/nonexistent");
  auto none = process_document(*st, *json::parse(R"({"id":"p1"})"));
  EXPECT_TRUE(none.inherited);
  EXPECT_EQ(json::to_json(none.floors), "{}");

  // An empty perf object is a declared floor without limits, which differs from no perf at all: it
  // is read as present and written back as {}.
  auto own = process_document(
      *st, *json::parse(R"({"id":"p1","process":{"profile":"fast","floors":{"a11y":"no-serious","perf":{}}}})"));
  EXPECT_FALSE(own.inherited);
  EXPECT_EQ(own.floors.a11y, "no-serious");
  ASSERT_TRUE(own.floors.perf);
  EXPECT_FALSE(own.floors.perf->lcp_ms);
  EXPECT_EQ(json::to_json(own.floors), R"({"a11y":"no-serious","perf":{}})");

  // There is no id here, so the stored project and the hooks are not consulted, and the process in
  // the document is still used. The undeclared a11y is left out when written.
  auto perf = process_document(*st, *json::parse(R"({"process":{"floors":{"perf":{"lcpMs":2500},"security":"s"}}})"));
  EXPECT_EQ(json::to_json(perf.floors), R"({"perf":{"lcpMs":2500},"security":"s"})");
}

// The first problem of a document about to be saved, in the order a
// person fixes them: stages first, then checks by id, then the floors.
TEST(ProcessDocument, FirstProblemBeforeSaving) {
  // In the case that declares t before b, the message lists "b, t": the declared ids come out
  // sorted, not in document order. A blank stage id gets the same sentence as one with a space
  // inside it.
  struct Case {
    const char* doc;
    const char* want;  // empty: may be saved
  } cases[] = {
      {R"({"stages":[{"id":"a","label":"A","checks":["t"]}],"checks":{"t":{"script":"t","kind":"test"}},"floors":{"a11y":"no-serious"}})",
       ""},
      {R"({"stages":[{"id":"a b","label":"A"}]})",
       "stage id 'a b' must be letters, digits, '_' or '-' — it is what tools name the stage by"},
      {R"({"stages":[{"id":" ","label":"A"}]})",
       "stage id ' ' must be letters, digits, '_' or '-' — it is what tools name the stage by"},
      {R"({"stages":[{"id":"a","label":"A"},{"id":"a","label":"B"}]})", "stage 'a' is declared twice"},
      {R"({"stages":[{"id":"a","label":"  "}]})", "stage 'a' needs a label"},
      {R"({"stages":[{"id":"a","label":"A","checks":["x"]}]})",
       "stage 'a' wants check 'x', which `checks` does not declare — declared: (none)"},
      {R"({"stages":[{"id":"a","label":"A","checks":["x"]}],"checks":{"t":{"script":"t"},"b":{"script":"b"}}})",
       "stage 'a' wants check 'x', which `checks` does not declare — declared: b, t"},
      {R"({"stages":[{"id":"a","label":"A","rule":{"collection":"bugs","field":" ","all":"fixed"}}]})",
       "stage 'a': a collection rule needs collection, field and all, none empty"},
      {R"({"checks":{"t":{"script":" "}}})", "check 't' needs a run-script id in `script`"},
      {R"({"checks":{"x":{"script":"x","kind":"deploy"}}})",
       "check 'x' has kind 'deploy' — one of: test, lint, typecheck, build"},
      {R"({"floors":{"a11y":"strict"}})",
       "floors.a11y 'strict' must be one of: none (any violation fails), no-moderate (moderate, serious or critical "
       "fails), no-serious (serious or critical fails), no-critical (only critical fails); the older serious (= "
       "no-critical) and moderate (= no-serious) are also accepted"},
      {R"({"floors":{"a11y":"serious"}})", ""},
  };
  // Each document must first read as a typed spec. A wrong word such as kind "deploy" passes that
  // step as a plain string and is left for validate to refuse.
  for (const auto& c : cases) {
    auto doc = json::read<project::ProcessSpec>(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    auto ok = processes::validate(*doc);
    // Success is turned into an empty string, so one comparison covers both accepted and refused
    // documents.
    EXPECT_EQ(ok ? std::string() : ok.error().message, c.want) << c.doc;
  }
}

}  // namespace
}  // namespace rez::api

namespace rez::api {
namespace {

json::Value process_of(std::string_view text) { return json::parse(text).value(); }

// Stage links fitted to the views a layout has.
TEST(ProcessFit, StagesRelinkedToTheLayoutViews) {
  // In the first case "arch" and "code" are both missing: the design stage moves to "technology",
  // while build loses its viewId and p keeps "plan". In the second there is no "technology" to
  // move to, so design loses its link as well.
  struct Case {
    std::vector<std::string> views;
    const char* stages;
    const char* fitted;
  } cases[] = {
      {{"plan", "technology"}, R"([{"id":"design","viewId":"arch"},{"id":"build","viewId":"code"},{"id":"p","viewId":"plan"}])",
       R"([{"id":"design","viewId":"technology"},{"id":"build"},{"id":"p","viewId":"plan"}])"},
      {{"plan"}, R"([{"id":"design","viewId":"arch"}])", R"([{"id":"design"}])"},
      // A layout without views: every stage that names one loses it.
      {{}, R"([{"id":"p","viewId":"plan"},{"id":"q"}])", R"([{"id":"p"},{"id":"q"}])"},
  };
  for (const Case& c : cases) {
    json::Value p = process_of(std::string(R"({"stages":)") + c.stages + "}");
    fit_stage_views(p, c.views);
    EXPECT_EQ(json::write(*p.find("stages")), c.fitted) << c.stages;
  }
}

// Hand-offs bridged over the views a layout lacks.
TEST(ProcessFit, HandoffsBridgedOverMissingViews) {
  // In the third case x is missing and hands off to a and b. The hand-off a to x therefore yields
  // only a to b, since a to a is skipped, and that pair is already in the list. In the last case
  // removing x leaves a to y, and removing y then leaves a to c.
  struct Case {
    std::vector<std::string> views;
    const char* handoffs;
    const char* fitted;
  } cases[] = {
      {{"instructions", "brainstorm"},
       R"([{"from":"instructions","to":"scope","brief":"b1"},{"from":"scope","to":"brainstorm","brief":"b2"}])",
       R"([{"from":"instructions","to":"brainstorm","brief":"b1"}])"},
      // Every view there: nothing changes, repeats included.
      {{"a", "b"}, R"([{"from":"a","to":"b"},{"from":"a","to":"b"}])", R"([{"from":"a","to":"b"},{"from":"a","to":"b"}])"},
      // Never back to where it came from; a pair already kept is dropped.
      {{"a", "b"}, R"([{"from":"a","to":"x"},{"from":"x","to":"a"},{"from":"x","to":"b"},{"from":"a","to":"b"}])",
       R"([{"from":"a","to":"b"}])"},
      // Through two missing views in a row.
      {{"a", "c"}, R"([{"from":"a","to":"x"},{"from":"x","to":"y"},{"from":"y","to":"c"}])", R"([{"from":"a","to":"c"}])"},
  };
  for (const Case& c : cases) {
    // The list is wrapped in a process object because the function looks up the handoffs member
    // itself and replaces it in place.
    json::Value p = process_of(std::string(R"({"handoffs":)") + c.handoffs + "}");
    fit_handoffs(p, c.views);
    EXPECT_EQ(json::write(*p.find("handoffs")), c.fitted) << c.handoffs;
  }
}

// The project's own process, fitted, before its type's preset; the type's
// preset before an empty one.
TEST(ProcessFit, OwnThenTheTypePresetThenNothing) {
  auto st = state::make("/nonexistent");
  // The preset hook knows no preset, so the workspace step gives nothing and the order of the
  // remaining sources shows. The only view is "plan", so a stage linked to "gone" reveals whether
  // fitting took place.
  set_process_layout_reads({
      .preset_process = [](std::string_view) { return std::optional<json::Value>(); },
      .layout_views = [](const std::filesystem::path&, std::string_view id) -> std::optional<std::vector<std::string>> {
        // Stands for a layout that does not build, which must leave the links alone.
        if (id == "layoutless") return std::nullopt;
        return std::vector<std::string>{"plan"};
      },
      .type_process = [](const std::filesystem::path&, std::string_view id) -> std::optional<json::Value> {
        // Lets one project reach the last step, where no source has a process.
        if (id == "untyped") return std::nullopt;
        return process_of(R"({"profile":"full","stages":[{"id":"s","viewId":"gone"}]})");
      },
  });
  // The type's preset is available here too; the profile "fast" instead of "full" proves that the
  // project's own process won.
  auto own = process_document(*st, process_of(R"({"id":"p1","process":{"profile":"fast","stages":[{"id":"s","viewId":"gone"}]}})"));
  EXPECT_FALSE(own.inherited);
  EXPECT_EQ(json::write(own.process), R"({"profile":"fast","stages":[{"id":"s"}]})");
  auto unfitted = process_document(
      *st, process_of(R"({"id":"layoutless","process":{"stages":[{"id":"s","viewId":"gone"}]}})"));
  EXPECT_EQ(json::write(unfitted.process), R"({"stages":[{"id":"s","viewId":"gone"}]})");
  // The preset's process is fitted like an own one, so its stage loses "gone" as well, but it
  // counts as inherited.
  auto typed = process_document(*st, process_of(R"({"id":"p1"})"));
  EXPECT_TRUE(typed.inherited);
  EXPECT_EQ(json::write(typed.process), R"({"profile":"full","stages":[{"id":"s"}]})");
  auto empty = process_document(*st, process_of(R"({"id":"untyped"})"));
  EXPECT_TRUE(empty.inherited);
  EXPECT_EQ(json::write(empty.process), "{}");
  // The hooks outlive the test, so they are cleared for whatever runs next in the same program.
  set_process_layout_reads({});
}

}  // namespace
}  // namespace rez::api

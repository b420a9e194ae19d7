/*
 * Runs the stack workspace functions on a document written to a temporary root, with the built-in
 * templates and the machine probes replaced so that results do not depend on the machine. The
 * tests follow a workspace from finding its stack, through reporting lost settings, to installing
 * and recording, and end with the stack list. Both replacements are program-wide, so the fixture
 * sets them before each test and undoes them after it.
 */
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/config/edits.hpp"
#include "project/stack_sets/install.hpp"
#include "project/stack_sets/report.hpp"
#include "project/stack_sets/workspace.hpp"

namespace rez::stack_sets {
namespace {

namespace fs = std::filesystem;

// Two of the built-in space templates as the spaces module carries them:
// flutter's stack template and one without a stack (convex's is absent).
std::vector<json::Value> test_templates() {
  // The ids are chosen for the install tests: rez-flutter is a skill the build carries,
  // flutter-fix-layout-issues is one it does not, and dart is a server the emptied probes do not
  // list.
  auto v = json::parse(R"([
    {"id":"flutter-stack","name":"Flutter stack","icon":"smartphone","kind":"stack","stackId":"flutter",
     "overrides":{"newProject":{"templates":{"ids":["flutter-app"],"default":"flutter-app"}},
                  "services":{"offer":["supabase"],"config":{"supabase":{"modes":["local"],"environments":["local"]}}},
                  "process":"flutter-stack-process",
                  "ai":{"skills":["rez-flutter","flutter-dart-mcp","flutter-fix-layout-issues"],"mcp":["dart"]}}},
    {"id":"tauri-app","name":"Tauri app","icon":"box","overrides":{}}
  ])");
  return v->as_array();
}

class StackWorkspace : public ::testing::Test {
 protected:
  // The machine lists no MCP server and carries no flow or project
  // template, whatever another test of the program installed.
  void SetUp() override {
    set_builtin_templates(&test_templates);
    // Saved before the next line clears them, or TearDown would restore the empty ones.
    saved_ = machine_probes();
    set_machine_probes({});
  }
  void TearDown() override {
    // The templates go back to null, not to an earlier value; only the probes are saved.
    set_builtin_templates(nullptr);
    set_machine_probes(saved_);
  }
  MachineProbes saved_;
  // Both arguments are JSON arrays as text and are pasted in unescaped, so they must be valid JSON
  // themselves.
  void write_doc(const std::string& spaces, const std::string& types) {
    testing::write_file(root / "workspace.json", R"({"spaces":)" + spaces + R"(,"spaceTypes":)" + types + "}");
  }
  // Folds success and refusal into one string, so both are checked by one comparison: "resolved
  // flutter" or "404 no such workspace 'ALL'".
  std::string resolved_or_refused(std::string_view id) {
    auto r = resolve_space(root.path(), id);
    return r ? "resolved " + r->stack.id : std::to_string(r.error().status) + " " + r.error().message;
  }
  testing::TempDir root;
};

// The four spaces cover the ways to a stack: by the space's own template, by the type when that
// template has none, and two dead ends, a template without a stack and an id that is not in the
// list.
TEST_F(StackWorkspace, FindsTheStackThroughTheTemplateOrTheType) {
  write_doc(R"([
      {"id":"sp_direct","name":"Direct","templateId":"flutter-stack","members":[]},
      {"id":"sp_typed","name":"Typed","templateId":"tauri-app","typeId":"st_f","members":[]},
      {"id":"sp_plain","name":"Plain","templateId":"tauri-app","members":[]},
      {"id":"sp_saved","name":"Saved","templateId":"my-own","members":[]}])",
            R"([{"id":"st_f","name":"F","fromTemplate":"flutter-stack","overrides":{}}])");
  EXPECT_EQ(resolved_or_refused("sp_direct"), "resolved flutter");
  EXPECT_EQ(resolved_or_refused("sp_typed"), "resolved flutter");
  const std::string tail =
      "” is not a stack workspace: it was not made from the Flutter, Convex or Supabase app template, so there is "
      "nothing to report.";
  EXPECT_EQ(resolved_or_refused("sp_plain"), "404 “Plain" + tail);
  EXPECT_EQ(resolved_or_refused("sp_saved"), "404 “Saved" + tail);
  EXPECT_EQ(resolved_or_refused("all"), "404 “All” is not a stack workspace: it has no settings of its own.");
  // Ids are matched by case, so "ALL" is looked up as an ordinary id and gets the other message.
  EXPECT_EQ(resolved_or_refused("ALL"), "404 no such workspace 'ALL'");
}

// sp_lost and sp_own share one empty type, so the difference between their results comes from the
// space's own overrides.
TEST_F(StackWorkspace, SettingsTheTypeLostAreReportedAndCounted) {
  write_doc(R"([
      {"id":"sp_lost","name":"Lost","typeId":"st_lost","members":[]},
      {"id":"sp_own","name":"Own","typeId":"st_lost","members":[],
       "overrides":{"newProject":{"templates":{"ids":["flutter-app"],"default":"flutter-app"}}}},
      {"id":"sp_kept","name":"Kept","typeId":"st_kept","members":[]}])",
            R"([{"id":"st_lost","name":"L","fromTemplate":"flutter-stack","overrides":{}},
                {"id":"st_kept","name":"K","fromTemplate":"flutter-stack","overrides":{"process":"p",
                 "newProject":{},"services":{"config":{"supabase":{}}}}}])");
  auto lost = resolve_space(root.path(), "sp_lost");
  ASSERT_TRUE(lost) << lost.error().message;
  EXPECT_EQ(missing_settings(*lost), (std::vector<std::string>{"newProject", "services.config", "process"}));
  EXPECT_EQ(missing_settings(*resolve_space(root.path(), "sp_own")),
            (std::vector<std::string>{"services.config", "process"}));
  // The type's empty newProject and supabase objects count as present; only an absent or null key
  // is missing.
  EXPECT_TRUE(missing_settings(*resolve_space(root.path(), "sp_kept")).empty());

  const json::Object report = space_report(root.path(), *lost);
  EXPECT_EQ(json::write(*report.find("spaceId")), "\"sp_lost\"");
  EXPECT_EQ(json::write(*report.find("template")), "\"flutter-stack\"");
  const auto& items = report.find("items")->as_array();
  ASSERT_GE(items.size(), 3u);
  // Settings are appended after the other items, and process is the last key missing_settings
  // gives, so it ends the list.
  const json::Value& last = items.back();
  EXPECT_EQ(json::write(last),
            R"({"kind":"setting","id":"process","state":"missing","why":"The checks the stack's loops name (type check, tests, build) declared against the stack's own run scripts, so a project shown in the workspace runs them with no set-up.","reason":"this workspace's type was made before the stack's template named a process, so the loops' checks are declared by hand","fix":{"kind":"install","text":"Rez puts it back from the stack's template."}})");
  EXPECT_EQ(json::write(*report.find("antigravity")),
            R"({"line":"No project in this workspace yet.","projects":[],"total":0,"shown":0})");
  // Counts over all items, so the summary matches only if the settings were added before it was
  // made.
  std::int64_t missing = 0;
  for (const auto& i : items) missing += i.find("state")->as_string() == "missing";
  EXPECT_EQ(static_cast<std::int64_t>(report.find("summary")->find("missing")->as_uint()), missing);
}

// The space has no type, so nothing can be put back or added and typeAdded stays empty through
// both installs.
TEST_F(StackWorkspace, InstallRecordsTheAppliedStackOnce) {
  write_doc(R"([{"id":"sp_f","name":"F","templateId":"flutter-stack","members":[]}])", "[]");
  auto first = install_for_space(root.path(), "sp_f");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(json::write(*first->find("typeAdded")), "[]");
  const json::Value& report = *first->find("report");
  // The install writes its record before it builds the report, so the first report already shows
  // the stack as applied. The 1 is the flutter stack's version and has to move with it.
  EXPECT_EQ(report.find("applied")->find("version")->as_uint(), 1u);
  EXPECT_EQ(json::write(*report.find("update")->find("available")), "false");
  const fs::path record = record_path(root.path());
  const std::string written = testing::read_file(record);
  EXPECT_NE(written.find("\"sp_f\""), std::string::npos);
  auto second = install_for_space(root.path(), "sp_f");
  ASSERT_TRUE(second);
  // Installing the same version again must leave the record's text unchanged.
  EXPECT_EQ(testing::read_file(record), written);
  const auto& already = second->find("installed")->find("already")->as_array();
  EXPECT_EQ(already.size(), 2u);
  // Forgotten with its workspace; the template hooks record it again.
  forget_space(root.path(), "sp_f");
  EXPECT_TRUE(read_record(record).spaces.empty());
  // This step only installs; the record for the new space comes from remember_template_stack,
  // which needs the space's id.
  auto created = install_for_template(root.path(), std::string("flutter-stack"));
  ASSERT_TRUE(created);
  EXPECT_EQ(json::write(*created->find("stackId")), "\"flutter\"");
  remember_template_stack(root.path(), "sp_new", std::string("flutter-stack"));
  EXPECT_EQ(read_record(record).spaces.count("sp_new"), 1u);
  // A template without a stack and no template at all both give none, and the first must leave no
  // record either.
  EXPECT_FALSE(install_for_template(root.path(), std::string("tauri-app")));
  EXPECT_FALSE(install_for_template(root.path(), std::nullopt));
  remember_template_stack(root.path(), "sp_tauri", std::string("tauri-app"));
  EXPECT_EQ(read_record(record).spaces.count("sp_tauri"), 0u);
}

TEST_F(StackWorkspace, InstallPutsBackWhatTheTypeLostAndTakesNewerAdditions) {
  write_doc(R"([{"id":"sp_t","name":"T","typeId":"st_t","members":[]}])",
            R"([{"id":"st_t","name":"T","fromTemplate":"flutter-stack","overrides":{"ai":{"skills":["flutter-dart-mcp"]}}}])");
  // Never installed before: settings come back, no skill or MCP server.
  // Each install that changed the type moves the spaces revision on by one.
  const std::uint64_t r0 = config::spaces_revision();
  auto first = install_for_space(root.path(), "sp_t");
  ASSERT_TRUE(first) << first.error().message;
  // The order is the one restore_type_settings returns; missing_settings would put services.config
  // before process.
  EXPECT_EQ(json::write(*first->find("typeAdded")),
            R"(["setting:newProject","setting:process","setting:services.config"])");
  // The report is made from the type as edited, so no setting may still be listed as missing.
  for (const auto& i : first->find("report")->find("items")->as_array())
    EXPECT_NE(i.find("kind")->as_string(), "setting") << json::write(i);
  const std::string doc = testing::read_file(root / "workspace.json");
  EXPECT_NE(doc.find("flutter-stack-process"), std::string::npos) << doc;
  // Three settings came back in a single edit, so the revision moves by one, not three.
  EXPECT_EQ(config::spaces_revision(), r0 + 1);
  auto second = install_for_space(root.path(), "sp_t");
  ASSERT_TRUE(second);
  EXPECT_EQ(json::write(*second->find("typeAdded")), "[]");
  EXPECT_EQ(config::spaces_revision(), r0 + 1);
  // An install recorded before rez-flutter joined the stack: the skill,
  // now in the bank, joins the type; one this build does not carry and
  // the MCP server this machine does not list do not.
  AppliedStacks rec = read_record(record_path(root.path()));
  Applied& applied = rec.spaces.at("sp_t");
  // Erasing an item from the record makes it look new to the stack at the next install.
  std::erase(applied.items, "skill:rez-flutter");
  std::erase(applied.items, "skill:flutter-fix-layout-issues");
  std::erase(applied.items, "mcp:dart");
  // A version below the stack's own shows at the end that the third install wrote the record anew.
  applied.version = 0;
  ASSERT_TRUE(write_record(rec, record_path(root.path())));
  auto third = install_for_space(root.path(), "sp_t");
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(json::write(*third->find("typeAdded")), R"(["skill:rez-flutter"])");
  // One step for the first install and one for the third; the second changed nothing.
  EXPECT_EQ(config::spaces_revision(), r0 + 2);
  EXPECT_EQ(read_record(record_path(root.path())).spaces.at("sp_t").version, 1u);
}

// No document is written, since the list needs only the built-in templates the fixture set.
TEST_F(StackWorkspace, ListTakesTheIconOfTheStacksTemplate) {
  const json::Object list = list_stacks(root.path());
  const auto& stacks = list.find("stacks")->as_array();
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0].find("icon")->as_string(), "smartphone");
  EXPECT_EQ(stacks[1].find("icon")->as_string(), "layers");  // convex's template is not among them
}

}  // namespace
}  // namespace rez::stack_sets

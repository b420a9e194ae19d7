/*
 * Exercises the workspace document from its JSON form to its files: defaults, validation, the
 * climb through versions, overlay mapping, loading, saving and the edits made under a lock. Most
 * tests run a table of cases through one loop and compare an error by its beginning where the
 * table gives only that much. Tests that touch the disk use a WorkspaceStore over a temporary
 * root, and a first load there writes the defaults that later steps change. The format variable,
 * the engine checks, the lock wait limit and the change bus outlive a single test, so a test that
 * depends on one sets it or takes its present value first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/control_plane/control_plane.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "service/bus/bus.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "project/config/edits.hpp"
#include "project/config/lookups.hpp"
#include "project/config/migrate.hpp"
#include "project/config/store.hpp"
#include "project/config/types.hpp"
#include "project/config/views.hpp"
#include "project/config/workspace.hpp"
#include "project/locks/locks.hpp"
#include "v2/layout_records/layout.hpp"
#include "v2/project_records/records.hpp"
#include "store/digest/digest.hpp"

namespace rez::config {
namespace {
namespace fs = std::filesystem;

// The hex form of SHA-256, which is what digest_matches expects to find recorded for a name.
std::string store_digest_hex(std::string_view s) { return store::digest::sha256_hex(s); }

// Reads in binary so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string and no failure, so a test that needs the file to exist has to check that
// separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Plays the hand edit in these tests: it creates missing folders and replaces the whole file. The
// stream is a temporary that closes at the end of its statement, so the bytes are on disk before
// the next load looks for them.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A text that does not parse is recorded as a failure, but the test goes on with a default Value.
// Callers that index straight into the result rely on the text being well formed.
json::Value parsed_config(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}
// Keeps the order in which the members are stored, so comparing the list also checks the order in
// which they are written. A value that is not an object gives an empty list.
std::vector<std::string> keys_config(const json::Value& v) {
  std::vector<std::string> k;
  if (const json::Object* o = v.get_object())
    for (const auto& m : *o) k.push_back(m.first);
  return k;
}
// On a failed read the failure is recorded with the reader's detail and a plain Workspace{} is
// returned. That is not the same document as default_workspace(), so later expectations may fail
// as well; the first message is the one to look at.
Workspace read_ws(std::string_view text) {
  auto w = json::read<Workspace>(text);
  EXPECT_TRUE(w) << text << ": " << (w ? "" : w.error().detail());
  return w ? *w : Workspace{};
}

// ---- the document and its defaults ----------------------------------------------

TEST(WorkspaceDocument, DefaultDocumentWrittenOut) {
  const json::Value v = to_value(default_workspace());
  EXPECT_EQ(keys_config(v), (std::vector<std::string>{"version", "brand", "terminal", "rails", "projectTypes", "files"}));
  // Comparing the compact text fixes the member order and the absence of extra members as well as
  // the values.
  EXPECT_EQ(json::write(*v.find("rails")),
            R"({"left":[{"id":"rail_projects","component":"project-tree"},{"id":"rail_progress","component":"progress-rail"},{"id":"rail_steps","component":"step-list"}],"right":[]})");
  const json::Array& types = v.find("projectTypes")->as_array();
  // This is an ASSERT because the lines below index both types and would read past the end of a
  // shorter array.
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(*types[0].find("id"), json::Value("coding"));
  // An unset rails member is left out when written, while the general type's rails are set with an
  // empty right side and so appear as an object. The two states mean different things to
  // widget_target, so they must stay distinguishable in the file.
  EXPECT_FALSE(types[0].find("rails"));
  EXPECT_EQ(types[0].find("views")->as_array().size(), 37u);
  EXPECT_EQ(types[0].find("sections")->as_array().size(), 6u);
  EXPECT_EQ(json::write(*types[1].find("rails")), R"({"right":[]})");
  EXPECT_EQ(json::write(*v.find("terminal")),
            R"({"enabled":true,"defaultOpen":true,"defaultProfile":"claude-interactive","tabs":[{"title":"claude","profile":"claude-interactive"}],"floating":{},"previewByDefault":true})");
  // Every general view carries an icon, from the builder or the icon table.
  for (const json::Value& view : types[1].find("views")->as_array()) EXPECT_TRUE(view.find("icon")) << json::write(view);
  // What is written reads back the same.
  EXPECT_EQ(read_ws(to_pretty(default_workspace())), default_workspace());
}

// Each row reads a partial document and compares one key of what is written back. Tabs show most
// of the rules: an object with only a title gets the profile shell, the array ["b"] is read by
// position, and a startup command is read but not written. A section whose members all equal their
// defaults vanishes, as services does with openInternal true, while openInternal false keeps it.
TEST(WorkspaceDocument, MissingKeysTakeTheirDefaultsAndDefaultsAreLeftOut) {
  struct Case {
    const char* in;
    const char* path;  // key of the written document to compare
    const char* out;   // its compact form; "" = not written
  } cases[] = {
      {R"({"terminal":{}})", "terminal",
       R"({"enabled":true,"defaultOpen":true,"defaultProfile":"claude-interactive","tabs":[],"floating":{},"previewByDefault":true})"},
      {R"({"terminal":{"tabs":[{"title":"a"},["b"],{"title":"c","profile":"x","startup":"ls"}]}})", "terminal",
       R"({"enabled":true,"defaultOpen":true,"defaultProfile":"claude-interactive","tabs":[{"title":"a","profile":"shell"},{"title":"b","profile":"shell"},{"title":"c","profile":"x"}],"floating":{},"previewByDefault":true})"},
      {R"({"terminal":{"restore":{"history":false},"defaultShell":"bash","centerWidth":0}})", "terminal",
       R"({"enabled":true,"defaultOpen":true,"defaultProfile":"claude-interactive","tabs":[],"floating":{},"centerWidth":0,"previewByDefault":true,"restore":{"agents":"ask","history":false,"daemonHost":false},"defaultShell":"bash"})"},
      {R"({"ui":{"theme":"pcb"}})", "ui", R"({"engine":"base","mode":"dark","theme":"pcb","overrides":{}})"},
      {R"({"ui":{"spaceLast":{"sp_b":{"projectId":"x"},"sp_a":{"projectId":"y"}}}})", "ui",
       R"({"engine":"base","mode":"dark","theme":"orca","overrides":{},"spaceLast":{"sp_a":{"projectId":"y"},"sp_b":{"projectId":"x"}}})"},
      {R"({"services":{"openInternal":true},"design":{"componentLibrary":true}})", "services", ""},
      {R"({"services":{"openInternal":false}})", "services", R"({"openInternal":false})"},
      {R"({"planning":{"docFormat":"md"}})", "planning", R"({"docFormat":"md"})"},
      {R"({"planning":{"docFormat":"mdx"}})", "planning", ""},
      {R"({"dodezidov":{"recallMinScore":0.03}})", "dodezidov",
       R"({"enabled":false,"projectsSweepPending":false,"dailyOperationCap":50,"autoCaptureEnabled":true,"recallMinScore":0.03})"},
      {R"({"projectTypes":[{"id":"t","label":"T","graphEnabled":false,"sections":[],"shell":"bash"}]})", "projectTypes",
       R"([{"id":"t","label":"T","views":[],"shell":"bash","graphEnabled":false}])"},
      {R"({"executorHost":{"enabled":false},"worktrees":{"autoRemoveMerged":false}})", "executorHost",
       R"({"enabled":false})"},
  };
  for (const auto& c : cases) {
    // The written document is held in a local because find returns a pointer into it.
    const json::Value out = to_value(read_ws(c.in));
    const json::Value* got = out.find(c.path);
    // An empty expectation means the key must be absent, which is stricter than accepting an empty
    // object there.
    if (*c.out == 0) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(json::write(*got), c.out) << c.in;
  }
  // A document without a version is version 1 (the ladder starts at 2, so
  // it is upgraded as version 0 is).
  EXPECT_EQ(read_ws("{}").version, 1u);
  EXPECT_EQ(read_ws("{}").terminal.tabs.size(), 1u);
}

// Each section in its documented form reads and is written back byte for
// byte; a wrong member fails the whole document with its record's message.
TEST(WorkspaceDocument, SectionsReadInTheirOwnFormsAndWriteBackTheSameBytes) {
  // The rows include forms that a round trip could easily lose: empty strings in brand, 5.0 that
  // must not become 5, an explicit null for remote, and the empty objects of razud and tiers.
  struct Case {
    const char* key;
    const char* in;  // the section's text, written back unchanged
  } same[] = {
      {"brand", R"({"eyebrow":"","title":""})"},
      {"brand", R"({"eyebrow":"a","title":"T"})"},
      {"notifications", R"({"enabled":false,"onDone":true,"onWaiting":true,"onError":true,"suppressWhenFocused":true,"sound":"ding","volume":80})"},
      {"dodezidov", R"({"enabled":true,"projectsSweepPending":true,"monthlyBudgetUsd":5.0,"dailyOperationCap":7,"autoCaptureEnabled":false,"recallMinScore":0.05})"},
      {"ai", R"({"tiers":{},"orchestration":{"budgetMode":"quality"}})"},
      {"ai", R"({"tiers":{"heavy":{"model":"m","effort":"high","perAgent":{"codex":{"effort":"xhigh"}}}},"handoff":{"percent":60}})"},
      {"kg", R"({"model":"bge-small-en-v1.5","remote":null,"razud":{}})"},
      {"cloud", R"({"identityDatabase":"ids"})"},
  };
  for (const auto& c : same) {
    // Wraps the section as the only member of a document, so for the brand row with an empty title
    // the text read is {"brand":{"eyebrow":"","title":""}}. Everything else takes its defaults and
    // does not affect the key compared.
    const std::string doc = std::string(R"({")") + c.key + R"(":)" + c.in + "}";
    auto w = json::read<Workspace>(doc);
    ASSERT_TRUE(w) << doc << ": " << w.error().text();
    const json::Value out = to_value(*w);
    ASSERT_TRUE(out.find(c.key)) << doc;
    EXPECT_EQ(json::write(*out.find(c.key)), c.in) << doc;
    // Read from the parsed value as the database row is, the same.
    auto v = json::from_value<Workspace>(*json::parse(doc));
    ASSERT_TRUE(v) << doc;
    EXPECT_EQ(*v, *w) << doc;
  }
  // A wrong member of a section, and the small sections' forms, as a case file.
  testing::RecordCases cases;
  cases.add<Workspace>("Workspace").add<Brand>("Brand").add<OrchestrationSettings>("OrchestrationSettings");
  cases.add<DodezidovSettings>("DodezidovSettings").add<NotificationSettings>("NotificationSettings");
  // The result is held to a lower bound, so cases can be added to the file without touching this
  // line, while a file cut short still fails.
  EXPECT_GE(cases.run("src/project/config/testdata/workspace-sections.txt"), 19);
}

// An absent brand or terminal is the built-in one; an empty one stays empty.
TEST(WorkspaceDocument, AnEmptiedBrandOrTabListStaysEmpty) {
  const Workspace absent = read_ws("{}");
  // This brand and the one of default_workspace() checked further down differ only in the capitals
  // of the first word, so the two must be compared with case and kept apart.
  EXPECT_EQ(absent.brand, (Brand{"REZ Zevireru", "Workbench"}));
  ASSERT_EQ(absent.terminal.tabs.size(), 1u);
  EXPECT_EQ(absent.terminal.tabs[0], (TerminalTab{"claude", "claude-interactive", std::nullopt}));
  const Workspace emptied = read_ws(R"({"brand":{},"terminal":{},"notifications":{}})");
  EXPECT_EQ(emptied.brand, Brand{});
  EXPECT_TRUE(emptied.terminal.tabs.empty());
  ASSERT_TRUE(emptied.notifications);
  // The section was present but empty, so it exists and its members take their own defaults; had
  // the key been absent, the optional itself would be unset.
  EXPECT_EQ(emptied.notifications->volume, 80);
  // Written and read again, the emptied ones stay emptied.
  EXPECT_EQ(read_ws(to_pretty(emptied)), emptied);
  // A fresh installation's document keeps its own brand.
  EXPECT_EQ(default_workspace().brand, (Brand{"Rez Zevireru", "Workbench"}));
  // An orchestration section without its key takes economy.
  const Workspace o = read_ws(R"({"ai":{"orchestration":{}}})");
  // The pointer from find points into the temporary made by to_value, which lives until the end of
  // this statement. Storing the pointer for a later line would leave it dangling.
  EXPECT_EQ(json::write(*to_value(o).find("ai")), R"({"orchestration":{"budgetMode":"economy"}})");
}

// ---- project types ---------------------------------------------------------------

TEST(ProjectTypes, NamesNormalise) {
  // The name is cut at the first slash, trimmed and lowercased, and only then looked at:
  // "electronics/board" becomes "electronics", which counts as coding, as does an empty head such
  // as that of "/web". An unknown name stays a type of its own, and lowercasing reaches beyond
  // ASCII, as the last row shows.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"Coding/x", "coding"}, {"  coding ", "coding"},        {"", "coding"},
               {"/web", "coding"},     {"woodworking", "coding"},     {"electronics/board", "coding"},
               {"Electronics", "coding"}, {"Design-Page", "design-page"}, {"ÉTUDE", "étude"}};
  for (const auto& c : cases) EXPECT_EQ(canonical_project_type(c.name), c.type) << c.name;
  EXPECT_EQ(project_type_head(" Web App /x"), "web app");
  // This step compares the name exactly. The leading space keeps " electronics" from matching, so
  // a caller has to normalise first, with project_type_head for instance.
  EXPECT_EQ(hardware_type_as_coding(" electronics"), " electronics");
  EXPECT_EQ(hardware_type_as_coding("woodworking"), "coding");
}

TEST(ProjectTypes, ValidationNamesTheFirstProblem) {
  // The rows fix finer rules too. An id of blanks counts as empty, and view ids are compared with
  // case, so x and X may live together. A view may name any section when its type defines none,
  // but once sections a and b exist, "plan" is refused. A widget may ask for the side column only
  // in a view whose layout is split.
  struct Case {
    const char* type;
    const char* error;  // "" = valid
  } cases[] = {
      {R"({"id":" ","label":"L"})", "a project type has an empty id"},
      {R"({"id":"t","label":"L","views":[{"id":"x","label":"a"},{"id":"x","label":"b"}]})",
       "duplicate view id 'x' in project type 't'"},
      {R"({"id":"t","label":"L","views":[{"id":"x","label":"a"},{"id":"X","label":"b"}]})", ""},
      {R"({"id":"t","label":"L","sections":[{"id":"s","label":"S"},{"id":"s","label":"T"}]})",
       "duplicate section id 's' in project type 't'"},
      {R"({"id":"t","label":"L","sections":[{"id":"","label":"S"}]})",
       "a section in 't' ('S') has an empty id, so nothing can be filed under it"},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","section":"plan"}]})", ""},
      {R"({"id":"t","label":"L","sections":[{"id":"a","label":"A"},{"id":"b","label":"B"}],"views":[{"id":"v","label":"V","section":"plan"}]})",
       "view 't/v' files under section 'plan', which 't' does not define. Known: a, b."},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","section":" "}]})",
       "view 't/v' has an empty section; leave it out to render top-level"},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","layout":"grid"}]})",
       "view 't/v' asks for layout 'grid'; only 'stack' and 'split' exist"},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","layout":"split","widgets":[{"id":"w","component":"doc","column":"side"}]}]})",
       ""},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","widgets":[{"id":"w","component":"doc","column":"side"}]}]})",
       "widget 'w' in view 't/v' asks for the side column, but that view is not split — set the view's layout to 'split'"},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","widgets":[{"id":"w","component":"Doc"}]}]})",
       "unknown widget component 'Doc' in view 't/v'. Known: "},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","widgets":[{"id":"w","component":"records","props":{"presentation":"grid"}}]}]})",
       "widget 'w' in view 't/v': 'records'.presentation must be one of cards, list, board, table — got \"grid\""},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","widgets":[{"id":"w","component":"agent-panel","props":{"height":"tall"}}]}]})",
       "widget 'w' in view 't/v': 'agent-panel'.height must be a integer — got \"tall\""},
      {R"({"id":"t","label":"L","views":[{"id":"v","label":"V","widgets":[{"id":"w","component":"gate","props":{"stge":"x"}}]}]})",
       "widget 'w' in view 't/v': 'gate' has no prop 'stge' — accepted: stage"},
      {R"({"id":"t","label":"L","rails":{"left":[{"id":"a","component":"doc"},{"id":"a","component":"doc"}]}})",
       "duplicate widget id 'a' in rails of 't'"},
  };
  for (const auto& c : cases) {
    auto t = json::read<ProjectType>(c.type);
    // Every row has to read as a ProjectType first, so a refusal here comes from
    // validate_project_type and not from the JSON reader.
    ASSERT_TRUE(t) << c.type;
    auto st = validate_project_type(*t);
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.type << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.type;
      // Only as many characters as the table gives are compared, because some messages go on with
      // a list, such as the one after "Known: ". A message shorter than the expectation is taken
      // whole by substr and then fails the comparison.
      EXPECT_EQ(st.error().message.substr(0, std::string_view(c.error).size()), c.error) << c.type;
    }
  }
  EXPECT_TRUE(validate_project_type(coding_type()));
  EXPECT_TRUE(validate_project_type(general_type()));
  // A fixed count, so adding or removing a component has to be matched here.
  EXPECT_EQ(component_names().size(), 83u);
  EXPECT_TRUE(is_retired_component("camera"));
  // Component names are matched with case: "records" is in use in the table above, "Records" is
  // unknown.
  EXPECT_FALSE(is_known_component("Records"));
}

// ---- lookups and checks ------------------------------------------------------------

TEST(WorkspaceLookups, WidgetTargets) {
  Workspace w = default_workspace();
  // The general type has only a right rail of its own, so asking for the left one changes w: the
  // document's three widgets are copied into the type and the pointer leads to that copy. An edit
  // of one type's rail therefore leaves the document's rail, which other types may show, as it
  // was.
  auto rail = widget_target(w, "general", "rail:left");
  ASSERT_TRUE(rail);
  EXPECT_EQ((*rail)->size(), 3u);  // a copy of the document's left rail
  (*rail)->clear();
  EXPECT_EQ(w.rails.left->size(), 3u);
  // The general type's right rail is set (empty) and stays so.
  EXPECT_TRUE((*widget_target(w, "general", "rail:right"))->empty());
  // A type without rails gains only the side asked for.
  auto coding = widget_target(w, "coding", "rail:left");
  ASSERT_TRUE(coding);
  // Only the requested side is filled in. Copying the right rail too would cut this type off from
  // later changes to the document's right rail.
  EXPECT_FALSE(w.project_types[0].rails->right);
  // The rows also show the order of the checks. With an unknown type and an unknown side the side
  // is reported first. "railway" has no colon after rail, so it is looked up as a view id and gets
  // the view's message.
  struct Refusal {
    const char *type, *target, *error;
  } refusals[] = {
      {"nope", "rail:top", "rail must be 'rail:left' or 'rail:right', got 'rail:top'"},
      {"nope", "rail:left", "no such project type: nope"},
      {"coding", "railway", "no such view 'railway' in project type 'coding'"},
      {"nope", "tasks", "no such project type: nope"},
  };
  for (const auto& r : refusals) {
    auto got = widget_target(w, r.type, r.target);
    ASSERT_FALSE(got) << r.target;
    EXPECT_EQ(got.error().message, r.error);
  }
  EXPECT_EQ((*widget_target(w, "coding", "tasks"))->front().component, "tasks-list");
}

TEST(WorkspaceLookups, DigestMatchesOnlyTheRecordedBytes) {
  const std::string text = "---\nname: x\n---\nbody\n";
  // The member "odd" holds a number where a digest string is expected; it has to count as no match
  // and not as an error, just like the missing name "y".
  json::Object recorded{{"x", store_digest_hex(text)}, {"odd", 7}};
  EXPECT_TRUE(digest_matches(recorded, "x", text));
  EXPECT_FALSE(digest_matches(recorded, "x", text + " "));
  EXPECT_FALSE(digest_matches(recorded, "y", text));
  EXPECT_FALSE(digest_matches(recorded, "odd", text));
  // The empty text has its own digest.
  recorded.set("empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(digest_matches(recorded, "empty", ""));
}

// Returns the overlay by value so that a test can hand it to map_overlay_to_six_sections, which
// changes its argument in place.
layout::LayoutOverlay overlay_config(std::string_view text) {
  auto o = json::read<layout::LayoutOverlay>(text);
  EXPECT_TRUE(o) << text << ": " << (o ? "" : o.error().detail());
  return o ? *o : layout::LayoutOverlay{};
}
// Ids in their stored order, so the comparisons below check the placing of views as well as which
// ones remain.
std::vector<std::string> view_ids_config(const std::vector<View>& vs) {
  std::vector<std::string> ids;
  for (const auto& v : vs) ids.push_back(v.id);
  return ids;
}
std::vector<std::string> section_ids(const std::vector<SectionSpec>& ss) {
  std::vector<std::string> ids;
  for (const auto& s : ss) ids.push_back(s.id);
  return ids;
}

TEST(WorkspaceLookups, OverlaysOfTheTypeCarryOverToSixSections) {
  const ProjectType coding = coding_type();
  // The overlay mixes what must go with what must stay. The early section uiux and the added views
  // overview and agents are dropped, while the section lab and the views mine and odd belong to
  // the overlay and are kept. References to early sections are renamed: planning becomes plan in
  // an added view, and tech becomes code in a patch.
  auto o = overlay_config(R"({"sections":[{"id":"uiux","label":"UI"},{"id":"lab","label":"Lab"}],
    "views":{"add":[{"id":"overview","label":"O"},{"id":"mine","label":"Mine","section":"planning"},
                    {"id":"agents","label":"A"},{"id":"odd","label":"Odd","section":"lab"}],
             "patch":{"tasks":{"section":"tech"},"prd":{"label":"Spec"}}},
    "widgets":{"agents":{"remove":["w1"]},"tasks":{"remove":["w2"]}}})");
  EXPECT_TRUE(map_overlay_to_six_sections(o, &coding));
  EXPECT_EQ(section_ids(o.sections), (std::vector<std::string>{"lab"}));
  EXPECT_EQ(view_ids_config(o.views.add), (std::vector<std::string>{"mine", "odd"}));
  EXPECT_EQ(o.views.add[0].section, std::optional<std::string>("plan"));
  EXPECT_EQ(o.views.add[1].section, std::optional<std::string>("lab"));
  EXPECT_EQ(o.views.patch["tasks"].section, std::optional<std::string>("code"));
  // A patch that names no section must not be given one, or it would start to move a view it was
  // only meant to relabel.
  EXPECT_FALSE(o.views.patch["prd"].section);
  // Widget edits are keyed by view id, so those for agents go along with that view and those for
  // tasks stay.
  EXPECT_EQ(o.widgets.size(), 1u);
  EXPECT_TRUE(o.widgets.count("tasks"));
  // The type shows an overview, so the order puts it first.
  EXPECT_EQ(o.views.order, (std::vector<std::string>{"overview"}));
  // The result says whether anything changed. A second run over a converted overlay must say no,
  // which shows that the mapping can be repeated without harm to what it has already done.
  EXPECT_FALSE(map_overlay_to_six_sections(o, &coding));

  // Without a type nothing is renamed and no early section is dropped; the
  // six sections' own views still go.
  auto bare = overlay_config(R"({"sections":[{"id":"uiux","label":"UI"}],
    "views":{"add":[{"id":"pipeline","label":"P"},{"id":"mine","label":"Mine","section":"planning"}]}})");
  // The dropped pipeline view alone makes this a change. The section planning keeps its name here
  // because there is no type to show that the six sections are in use.
  EXPECT_TRUE(map_overlay_to_six_sections(bare, nullptr));
  EXPECT_EQ(section_ids(bare.sections), (std::vector<std::string>{"uiux"}));
  EXPECT_EQ(view_ids_config(bare.views.add), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(bare.views.add[0].section, std::optional<std::string>("planning"));
  // Without a type nothing shows that an overview view exists, so no order is invented for it.
  EXPECT_TRUE(bare.views.order.empty());
  // A type that keeps its early section keeps the overlay's entry too.
  ProjectType early = coding;
  // The copy is the six-section type with one early section added back. That is enough to keep the
  // overlay's uiux section, and the view filed under it keeps its section name too.
  early.sections.push_back({"uiux", "UI/UX", std::nullopt});
  auto kept = overlay_config(R"({"sections":[{"id":"uiux","label":"UI"}],"views":{"add":[{"id":"m","label":"M","section":"uiux"}]}})");
  map_overlay_to_six_sections(kept, &early);
  EXPECT_EQ(section_ids(kept.sections), (std::vector<std::string>{"uiux"}));
  EXPECT_EQ(kept.views.add[0].section, std::optional<std::string>("uiux"));
}

TEST(WorkspaceLookups, WholeLayoutOverlaysOfTheEarlyEraBecomeSixSections) {
  // With the base "none" the overlay is a layout of its own. Its sections and its views all come
  // from the early era, so it is rebuilt with the six sections even though no type is given.
  auto o = overlay_config(R"({"base":"none",
    "sections":[{"id":"planning","label":"Planning"},{"id":"tech","label":"Tech"}],
    "views":{"add":[{"id":"tasks","label":"Tasks","section":"planning"},{"id":"git","label":"Git","section":"tech"},
                    {"id":"decisions","label":"Decisions","section":"planning"}]}})");
  EXPECT_TRUE(map_overlay_to_six_sections(o, nullptr));
  EXPECT_EQ(section_ids(o.sections), (std::vector<std::string>{"overview", "plan", "design", "code", "ship", "ai"}));
  const auto ids = view_ids_config(o.views.add);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "overview");
  // The first three ids were in the overlay and have to survive the rebuild; theme, github,
  // deployments and pipeline were not and come with the six sections.
  for (const char* id : {"tasks", "git", "decisions", "theme", "github", "deployments", "pipeline"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "agents"), ids.end());
  EXPECT_EQ(o.views.order, (std::vector<std::string>{"overview"}));
  EXPECT_FALSE(map_overlay_to_six_sections(o, nullptr));

  // A view outside the early era: only the overview view is gained.
  auto later = overlay_config(R"({"base":"none","sections":[{"id":"planning","label":"Planning"}],
    "views":{"add":[{"id":"tasks","label":"Tasks","section":"planning"},{"id":"zine","label":"Z","section":"planning"}],
             "order":["zine","tasks"]}})");
  // The single unknown view zine is enough to leave the sections alone. The overview view is put
  // at the front of both the added views and the order, so ["zine","tasks"] becomes
  // ["overview","zine","tasks"] and the chosen sequence is kept.
  EXPECT_TRUE(map_overlay_to_six_sections(later, nullptr));
  EXPECT_EQ(section_ids(later.sections), (std::vector<std::string>{"planning"}));
  EXPECT_EQ(view_ids_config(later.views.add), (std::vector<std::string>{"overview", "tasks", "zine"}));
  EXPECT_EQ(later.views.order, (std::vector<std::string>{"overview", "zine", "tasks"}));
  // Already carried over: nothing changes.
  EXPECT_FALSE(map_overlay_to_six_sections(later, nullptr));
}

TEST(WorkspaceLookups, SettingChecks) {
  // The three refusals come from three separate rules: the prefix r: marks a project of another
  // host, "__" is refused as no project at all, and "A" breaks the character rule. Each has its
  // own message, so the order of the checks shows in the text.
  EXPECT_EQ(check_pinned_project_id("r:host/p").error().message,
            "ui.pinnedProjectId 'r:host/p' is a project of another host; only a project of this machine can be pinned yet.");
  EXPECT_EQ(check_pinned_project_id("__").error().message, "ui.pinnedProjectId '__' is not a project.");
  EXPECT_EQ(check_pinned_project_id("A").error().message,
            "ui.pinnedProjectId: project id 'A' may only contain lowercase letters, digits, '-' and '_'");
  EXPECT_TRUE(check_pinned_project_id("my-app_2"));
  // Both ends of the range are allowed, so 20 and 90 pass while 19 and 91 are refused. The cast is
  // there because the check takes the value as an unsigned byte.
  for (int v : {20, 90}) EXPECT_TRUE(check_percentage("w", static_cast<std::uint8_t>(v)));
  for (int v : {19, 91}) EXPECT_FALSE(check_percentage("w", static_cast<std::uint8_t>(v)));
  EXPECT_EQ(check_percentage("terminal.centerWidth", 19).error().message,
            "terminal.centerWidth '19' must be a percentage between 20 and 90");
  for (const char* ok : {"http://localhost:3000/x", "https://example.com", "HTTPS://a.b?q"})
    EXPECT_TRUE(check_http_url("url", ok)) << ok;
  for (const char* bad : {"ftp://example.com", "http://", "https:", "example.com", "http://?q"})
    EXPECT_FALSE(check_http_url("url", bad)) << bad;
  EXPECT_EQ(check_http_url("url", "ftp://x").error().message, "url 'ftp://x' must be an http(s) URL");
  // The slug rule differs from the rule for project ids: an underscore is refused here though
  // "my-app_2" is a good project id. A trailing '-' is allowed and a leading one is not, and 64
  // characters is the longest that passes.
  for (const std::string& ok : {std::string("7"), std::string("code-review"), std::string("a-"), std::string(64, 'a')})
    EXPECT_TRUE(validate_name(ok)) << ok;
  for (const std::string& bad : {std::string("-a"), std::string("aB"), std::string(65, 'a'), std::string(""),
                                std::string("a_b")})
    EXPECT_FALSE(validate_name(bad)) << bad;
  EXPECT_EQ(validate_name("Bad").error().message,
            "'Bad' is not a usable skill slug. Lowercase letters, digits and '-', starting with a letter or digit, up "
            "to 64 characters — 'code-review', 'rez-api'.");
  // The answer is the value whose repeat comes first, not the one that appeared first. Reading
  // from the left, b repeats at index 3 and a only at index 4, so b is named.
  EXPECT_EQ(first_duplicate({"a", "b", "c", "b", "a"}), "b");
  EXPECT_EQ(first_duplicate({"a", "b"}), std::nullopt);
}

TEST(WorkspaceLookups, WriteAtomicReplacesWholeAndNamesTheTarget) {
  testing::TempDir t;
  const fs::path p = t.path() / "doc.json";
  ASSERT_TRUE(write_atomic(p, "one"));
  // The second write meets an existing file, which is the case that matters: it must replace the
  // content and neither fail nor append.
  ASSERT_TRUE(write_atomic(p, "two"));
  EXPECT_EQ(slurp(p), "two");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(t.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left
  // The parent folder does not exist and write_atomic does not create it. The error has to name
  // the file the caller asked for, since a temporary name would mean nothing to the person reading
  // it.
  const fs::path missing = t.path() / "no" / "doc.json";
  auto st = write_atomic(missing, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write " + missing.string() + ": No such file or directory");
}

// ---- the upgrade ladder ---------------------------------------------------------------

TEST(WorkspaceUpgrade, VersionZeroClimbsEveryRung) {
  Workspace w = read_ws(R"({"version":0})");
  EXPECT_TRUE(migrate_workspace(w));
  // The top of the ladder. A new rung changes this number here and in the other tests that expect
  // 33.
  EXPECT_EQ(w.version, 33u);
  ASSERT_EQ(w.project_types.size(), 2u);
  EXPECT_EQ(w.project_types.front().id, "coding");
  EXPECT_EQ(w.project_types.back().id, "general");
  ASSERT_TRUE(w.dodezidov);
  // The sweep flag is true only because of the climb; a document that merely has this section
  // reads it as false. The two sweep flags below are likewise expected to be set once the rungs
  // have run.
  EXPECT_EQ(json::to_json(*w.dodezidov),
            R"({"enabled":false,"projectsSweepPending":true,"dailyOperationCap":50,"autoCaptureEnabled":true,"recallMinScore":0.03})");
  EXPECT_TRUE(w.brainstorm_sweep_pending);
  EXPECT_TRUE(w.layout_sweep_pending);
  EXPECT_EQ(w.terminal.agents.default_agent, "claude");  // the program of the default profile
  // At the top nothing more happens.
  EXPECT_FALSE(migrate_workspace(w));
}

// A document without `version` reads as version 1 and climbs the same rungs
// as version 0: the ladder's first rung is 2, so both are old documents.
TEST(WorkspaceUpgrade, AMissingVersionIsOneAndClimbsLikeZero) {
  Workspace none = read_ws("{}");
  EXPECT_EQ(none.version, 1u);
  EXPECT_EQ(read_ws(R"({"version":0})").version, 0u);
  // An array is accepted as a document and behaves like an empty object, so it too gets version 1.
  EXPECT_EQ(read_ws("[]").version, 1u);
  Workspace zero = read_ws(R"({"version":0})");
  EXPECT_TRUE(migrate_workspace(none));
  EXPECT_TRUE(migrate_workspace(zero));
  // The whole documents are compared and not only their versions, so a rung that treated 0 and 1
  // differently would show here.
  EXPECT_EQ(json::to_json(none), json::to_json(zero));
}

TEST(WorkspaceUpgrade, StepsOutsideTheLadder) {
  // At 33 only the tab conversion changes anything.
  Workspace w = default_workspace();
  // The four tabs cover the outcomes of the conversion. A shell tab that starts claude takes an
  // agent profile, claude-yolo with the permission flag and claude without it, and blanks around
  // the command do not matter. The htop tab stays a shell and the codex tab keeps its profile.
  // None of them keeps its startup command, which validation would refuse later.
  w.terminal.tabs = {{"a", "shell", "claude --dangerously-skip-permissions"}, {"b", "shell", " claude "},
                     {"c", "shell", "htop"}, {"d", "codex", "x"}};
  EXPECT_TRUE(migrate_workspace(w));
  EXPECT_EQ(w.version, 33u);
  std::vector<std::string> profiles;
  for (const auto& t : w.terminal.tabs) {
    profiles.push_back(t.profile);
    EXPECT_FALSE(t.startup);
  }
  EXPECT_EQ(profiles, (std::vector<std::string>{"claude-yolo", "claude", "shell", "codex"}));
  // The final pin step fills empty pins only.
  w.ui = UiSettings{};
  w.ui->pinned_project_id = "p";
  EXPECT_TRUE(migrate_workspace(w));
  EXPECT_EQ(w.ui->space_pins["all"], std::vector<std::string>{"p"});
  // The map now has an entry, even though that entry's list is empty. That is enough for the pins
  // to count as filled, so the stored pin p is not copied to "all" again.
  w.ui->space_pins = {{"sp_aaaaaaaa", {}}};
  EXPECT_FALSE(migrate_workspace(w));
}

TEST(WorkspaceUpgrade, TerminalProfileRungs) {
  // Each document starts just below the rung it is about, so earlier rungs cannot disturb the
  // result, though every later one still runs. The last two rows differ in this way: version 24
  // passes rung 25, which drops the first tab, while version 25 is already past it, and so rung 26
  // turns both tabs into shells.
  struct Case {
    const char* doc;
    std::vector<std::string> profiles;
    const char* default_profile;
  } cases[] = {
      // rung 23 keeps "claude" when another tab already uses claude-interactive
      {R"({"version":22,"terminal":{"defaultProfile":"claude","tabs":[{"title":"a","profile":"claude"},{"title":"b","profile":"claude-interactive-preview"}]}})",
       {"claude", "claude-interactive"}, "claude-interactive"},
      {R"({"version":22,"terminal":{"tabs":[{"title":"a","profile":"claude"}]}})", {"claude-interactive"},
       "claude-interactive"},
      // rung 25 drops the retired program's first tab
      {R"({"version":24,"terminal":{"defaultProfile":"rezterm","tabs":[{"title":"rezterm","profile":"rezterm"},{"title":"c","profile":"claude"}]}})",
       {"claude"}, "claude"},
      // rung 26 turns its other tabs into shells
      {R"({"version":25,"terminal":{"defaultProfile":"rezterm","tabs":[{"title":"rezterm","profile":"rezterm"},{"title":"x","profile":"rezterm"}]}})",
       {"shell", "shell"}, "claude-interactive"},
  };
  for (const auto& c : cases) {
    Workspace w = read_ws(c.doc);
    migrate_workspace(w);
    std::vector<std::string> got;
    for (const auto& t : w.terminal.tabs) got.push_back(t.profile);
    EXPECT_EQ(got, c.profiles) << c.doc;
    EXPECT_EQ(w.terminal.default_profile, c.default_profile) << c.doc;
  }
}

TEST(WorkspaceUpgrade, EarlySectionsBecomeSix) {
  // Rung 22 converts a coding-family type with exactly the early sections.
  Workspace w = read_ws(R"({"version":21,"projectTypes":[
    {"id":"coding","label":"C","family":"coding","sections":[{"id":"ai","label":"AI"},{"id":"planning","label":"P"},{"id":"uiux","label":"U"},{"id":"tech","label":"T"}],
     "views":[{"id":"git","label":"Git","section":"tech"},{"id":"prd","label":"PRD","section":"planning"},{"id":"custom","label":"X","section":"uiux"},
              {"id":"scope","label":"Scoping","section":"planning"},{"id":"memory","label":"M","section":"ai"}]},
    {"id":"files","label":"F","family":"coding","sections":[{"id":"ai","label":"AI"},{"id":"files","label":"Files"}],"views":[{"id":"notes","label":"N"}]}]})");
  migrate_workspace(w);
  const ProjectType& c = w.project_types[0];
  std::vector<std::string> sections, views;
  for (const auto& s : c.sections) sections.push_back(s.id);
  // Packs id, section and the hidden mark into one string so that a view can be checked in one
  // comparison: "scope:plan!" is the view scope in section plan and hidden, and "-" stands for no
  // section.
  for (const auto& v : c.views) views.push_back(v.id + ":" + v.section.value_or("-") + (v.hidden ? "!" : ""));
  EXPECT_EQ(sections, (std::vector<std::string>{"overview", "plan", "design", "code", "ship", "ai"}));
  EXPECT_EQ(views.front(), "overview:overview");
  auto has = [&](const std::string& v) { return std::find(views.begin(), views.end(), v) != views.end(); };
  EXPECT_TRUE(has("prd:plan"));
  EXPECT_TRUE(has("scope:plan!"));
  EXPECT_TRUE(has("custom:design"));
  EXPECT_TRUE(has("git:code"));
  // The input has no pipeline view, so this one was added by the conversion and not merely moved.
  EXPECT_TRUE(has("pipeline:ship"));
  for (const auto& v : c.views) {
    if (v.id == "prd") EXPECT_EQ(v.label, "Spec");
    if (v.id == "scope") EXPECT_EQ(v.label, "Ideas");
  }
  // The other type only gains the overview view.
  const ProjectType& f = w.project_types[1];
  // This type has the sections ai and files, not the early four, so they stay as they are. The
  // overview view it gains carries no section, because the type defines none by that name.
  EXPECT_EQ(f.sections.size(), 2u);
  EXPECT_EQ(f.views.front().id, "overview");
  EXPECT_FALSE(f.views.front().section);
}

TEST(WorkspaceUpgrade, BuiltInViewsGoWhereTheyBelong) {
  // The three types differ in what the new views can be placed beside. Type a has agents, memory
  // and instructions in ai, type b has the section but no views, and the coding type has
  // instructions filed under spec and no memory.
  Workspace w = read_ws(R"({"projectTypes":[
    {"id":"a","label":"A","sections":[{"id":"ai","label":"AI"}],"views":[{"id":"agents","label":"Ag","section":"ai"},{"id":"memory","label":"M","section":"ai"},{"id":"instructions","label":"I","section":"ai"}]},
    {"id":"b","label":"B","sections":[{"id":"ai","label":"AI"}]},
    {"id":"coding","label":"C","sections":[{"id":"ai","label":"AI"},{"id":"spec","label":"S"}],"views":[{"id":"x","label":"X"},{"id":"instructions","label":"I","section":"spec"},{"id":"agents","label":"Ag","section":"ai"}]}]})");
  ensure_skills_and_mcp_views(w);  // in the ladder's order
  ensure_reference_view(w);
  auto ids = [](const ProjectType& t) {
    std::vector<std::string> v;
    for (const auto& x : t.views) v.push_back(x.id);
    return v;
  };
  // In type a, reference comes directly after memory, while skills and mcp follow instructions. In
  // the two types without memory, reference ends up last.
  EXPECT_EQ(ids(w.project_types[0]),
            (std::vector<std::string>{"agents", "memory", "reference", "instructions", "skills", "mcp"}));
  EXPECT_EQ(ids(w.project_types[1]), (std::vector<std::string>{"skills", "mcp", "reference"}));
  EXPECT_EQ(ids(w.project_types[2]), (std::vector<std::string>{"x", "agents", "instructions", "skills", "mcp", "reference"}));
  // Index 2 is instructions, which started in the section spec and has been moved to ai, next to
  // agents.
  EXPECT_EQ(w.project_types[2].views[2].section, "ai");
  // Tech positions.
  ProjectType t = read_ws(R"({"projectTypes":[{"id":"t","label":"T","views":[{"id":"git","label":"g","section":"tech"},{"id":"preview","label":"p","section":"tech"},{"id":"release","label":"r","section":"tech"},{"id":"z","label":"z"}]}]})")
                      .project_types[0];
  // The views are git, preview, release and z, at 0 to 3. A new verify belongs before release, at
  // 2, and project after release but before z, at 3. An id without a known place goes to the end,
  // at 4.
  EXPECT_EQ(tech_view_position(t, "verify"), 2u);
  EXPECT_EQ(tech_view_position(t, "project"), 3u);
  EXPECT_EQ(tech_view_position(t, "other"), 4u);
  // Widget lists compare by component and props only.
  Widget a{"x", "doc", std::nullopt, std::nullopt, json::Object{{"p", 1}}};
  // Differs from a in both id and title but has the same component and props, so the two count as
  // equal below. The second comparison then fails because the widgets come in another order.
  Widget b{"y", "doc", "T", std::nullopt, json::Object{{"p", 1}}};
  Widget c{"z", "text", std::nullopt, std::nullopt, json::Object{}};
  EXPECT_TRUE(same_widgets({a, c}, {b, c}));
  EXPECT_FALSE(same_widgets({a, c}, {c, b}));
}

// ---- load and save ---------------------------------------------------------------------

struct EnvFormat {
  // A null pointer clears the variable, which gives a fresh root the split form, and "1" gives it
  // the single file. Declare the object before the first load of a root, since that load decides
  // which files are written.
  explicit EnvFormat(const char* v) {
    if (v) rez::env::set_process("REZ_STORE_FORMAT", v);
    else rez::env::unset_process("REZ_STORE_FORMAT");
  }
  // Leaves the variable unset whatever it held before, so a later test without an EnvFormat does
  // not inherit this test's choice.
  ~EnvFormat() { rez::env::unset_process("REZ_STORE_FORMAT"); }
};

TEST(WorkspaceStore, FreshRootsGetTheDefaultsInTheirForm) {
  {
    EnvFormat f(nullptr);
    testing::TempDir t;
    WorkspaceStore s(t.path());
    auto w = load_workspace(s);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->version, 33u);
    EXPECT_FALSE(s.cached);  // it was just written: not cached by this call
    for (const char* f : {"workspace.local.json", "workspace/groups.json", "workspace/project-types.json",
                          "workspace/spaces.json", "workspace/space-types.json", "workspace/space-templates.json"})
      EXPECT_TRUE(fs::exists(t.path() / f)) << f;
    EXPECT_FALSE(fs::exists(t.path() / "workspace.json"));
    EXPECT_EQ(slurp(t.path() / "workspace/groups.json"), "[]\n");
    // In the split form the project types live only in their companion file. A second copy in the
    // local file could disagree with it.
    EXPECT_FALSE(parsed_config(slurp(t.path() / "workspace.local.json")).find("projectTypes"));
    auto again = load_workspace(s);
    ASSERT_TRUE(again);
    // The second load finds the files unchanged and fills the cache, so the comparison below also
    // covers what was read back from disk.
    EXPECT_TRUE(s.cached);
    EXPECT_EQ(*again, *w);
  }
  {
    EnvFormat f("1");
    testing::TempDir t;
    WorkspaceStore s(t.path());
    ASSERT_TRUE(load_workspace(s));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename().string());
    // The folder holds exactly one entry, so neither companions nor any other leftover file is
    // written in this form.
    EXPECT_EQ(names, std::vector<std::string>{"workspace.json"});
    EXPECT_EQ(workspace_files(t.path()), t.path() / "workspace.json");
  }
}

// Within one reading scope the document is looked up once; a save made on
// the thread within the scope is read back, and the scope's end lets a
// hand edit show again.
TEST(WorkspaceStore, AReadingScopeReadsOnceButSeesItsOwnSaves) {
  EnvFormat f(nullptr);
  testing::TempDir t;
  WorkspaceStore s(t.path());
  ASSERT_TRUE(load_workspace(s));
  {
    ReadingScope scope;
    // The result holds a pointer to the document and not a copy, hence the double dereference
    // below.
    auto first = read_workspace(s);
    ASSERT_TRUE(first);
    // The save goes to disk and must also replace what the scope remembers. Otherwise the next
    // read on this thread would return the document as it was before its own change.
    ASSERT_TRUE(set_kg_settings(s, json::Value(json::Object{{"provider", "scoped"}})));
    auto after_save = read_workspace(s);
    ASSERT_TRUE(after_save && (*after_save)->kg);
    EXPECT_EQ(*(*after_save)->kg->find("provider"), json::Value("scoped"));
    // A hand edit inside the scope is not looked for again.
    auto local = parsed_config(slurp(t.path() / "workspace.local.json"));
    local.as_object().set("kg", json::Value(json::Object{{"provider", "by hand"}}));
    // The file now says "by hand" while the scope still answers "scoped". Code inside a scope
    // therefore works on one steady document, and must not expect to notice edits made outside the
    // store.
    put(t.path() / "workspace.local.json", json::write_pretty(local));
    EXPECT_EQ(*(*read_workspace(s))->kg->find("provider"), json::Value("scoped"));
  }
  auto outside = read_workspace(s);
  ASSERT_TRUE(outside && (*outside)->kg);
  EXPECT_EQ(*(*outside)->kg->find("provider"), json::Value("by hand"));
}

TEST(WorkspaceStore, SplitFormReadsCompanionsAndSeesEdits) {
  EnvFormat f(nullptr);
  testing::TempDir t;
  WorkspaceStore s(t.path());
  ASSERT_TRUE(load_workspace(s));
  ASSERT_TRUE(load_workspace(s));  // cached now
  // A hand edit of a companion shows on the next read.
  auto types = parsed_config(slurp(t.path() / "workspace/project-types.json"));
  types.as_array()[0].as_object().set("label", "Hand edited");
  // The same store object is used throughout and its cache is filled, so the new label shows only
  // if the next load notices that a companion has changed and not just the main file.
  put(t.path() / "workspace/project-types.json", json::write_pretty(types));
  auto w = load_workspace(s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->project_types[0].label, "Hand edited");
  // A companion that does not parse is skipped: its key comes from the
  // local file, else it is empty.
  put(t.path() / "workspace/groups.json", "[{");
  auto local = parsed_config(slurp(t.path() / "workspace.local.json"));
  // In the split form groups normally come from their companion. The key is put into the local
  // file here because it is consulted only when the companion cannot be read.
  local.as_object().set("projectGroups", json::Array{json::Object{{"id", "g"}, {"label", "G"}, {"order", 1}}});
  put(t.path() / "workspace.local.json", json::write_pretty(local));
  w = load_workspace(s);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->project_groups.size(), 1u);
  EXPECT_EQ(w->project_groups[0].id, "g");
  // A local file that is not an object refuses the load and stays as it is.
  put(t.path() / "workspace.local.json", "[");
  auto bad = load_workspace(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            (t.path() / "workspace.local.json").string() +
                " is not a valid workspace document. Fix it or delete it to regenerate this machine's settings (the "
                "shared groups and types are in workspace/).");
  // A refused load must not write the defaults over the damaged file, or the person's settings
  // would be gone before they could repair it.
  EXPECT_EQ(slurp(t.path() / "workspace.local.json"), "[");
}

// A reader that found a fresh root (the service's start-up sweep, say) and
// a first request that wrote the defaults, which the person then edited:
// the late reader takes the edited document and writes nothing over it.
TEST(WorkspaceStore, AReaderThatFoundNoDocumentKeepsTheOneWrittenMeanwhile) {
  EnvFormat f(nullptr);
  testing::TempDir t;
  // Two stores on the same root stand for two independent readers. With one shared store the late
  // reader could be answered from what the other had cached, and the files would not be looked at.
  WorkspaceStore late(t.path()), first(t.path());
  std::optional<Result<Workspace>> got;
  {
    // The lock sits in an optional so that it can be released in the middle of the block. This
    // thread can still load and write the defaults while it holds the lock, but the reader thread
    // has to wait.
    std::optional<locks::WriteLock> lock(locks::write_lock_waiting(t.path(), "", "workspace"));
    ASSERT_FALSE(lock->refused());
    std::thread reader([&] { got = load_workspace(late); });
    // The pause gives the reader time to see the empty root and reach the lock before the defaults
    // appear. If it starts later than that it simply finds the document, and the expected result
    // is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it found nothing and waits
    ASSERT_TRUE(load_workspace(first));
    auto types = parsed_config(slurp(t.path() / "workspace/project-types.json"));
    types.as_array()[0].as_object().set("label", "Hand edited");
    put(t.path() / "workspace/project-types.json", json::write_pretty(types));
    // The release must come before the join: the reader waits for the lock, and this thread would
    // be waiting for the reader.
    lock.reset();
    reader.join();
  }
  // Read only after the join, so the reader's write to got has finished. The optional tells apart
  // a thread that gave no answer from one that returned an error.
  ASSERT_TRUE(got && *got) << (got ? got->error().message : "no answer");
  EXPECT_EQ((**got).project_types[0].label, "Hand edited");
  EXPECT_EQ(parsed_config(slurp(t.path() / "workspace/project-types.json")).as_array()[0].find("label")->as_string(),
            "Hand edited");
}

TEST(WorkspaceStore, EmptyLocalObjectWithoutCompanionsIsNoDocument) {
  EnvFormat f(nullptr);
  testing::TempDir t;
  // An object with nothing in it counts as no document, so the load takes the path of a fresh root
  // and writes the defaults. The two project types and the version that turns up in the file show
  // this.
  put(t.path() / "workspace.local.json", "{}");
  WorkspaceStore s(t.path());
  auto w = load_workspace(s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->project_types.size(), 2u);
  EXPECT_TRUE(parsed_config(slurp(t.path() / "workspace.local.json")).find("version"));
}

TEST(WorkspaceStore, OldSingleFileIsUpgradedAndWrittenBack) {
  testing::TempDir t;
  // The format variable is not set here; the existing workspace.json is what keeps this root in
  // the single-file form.
  put(t.path() / "workspace.json", R"({"version":0})");
  WorkspaceStore s(t.path());
  auto w = load_workspace(s);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->version, 33u);
  const json::Value stored = parsed_config(slurp(t.path() / "workspace.json"));
  EXPECT_EQ(*stored.find("version"), json::Value(33));
  EXPECT_EQ(json::write(*stored.find("dodezidov")),
            R"({"enabled":false,"projectsSweepPending":true,"dailyOperationCap":50,"autoCaptureEnabled":true,"recallMinScore":0.03})");
  // The single-file form ignores the companion folder.
  ASSERT_TRUE(load_workspace(s));
  ASSERT_TRUE(s.cached);
  // The stamp is what tells a changed document from an unchanged one. If it covered the companion
  // folder in this form, a stray file there would force needless reloads.
  const auto stamp = workspace_stamp(t.path());
  put(t.path() / "workspace/spaces.json", "[1]");
  EXPECT_EQ(workspace_stamp(t.path()), stamp);
  // A damaged file is named and left alone.
  put(t.path() / "workspace.json", "{\"version\":\"x\"}");
  auto bad = load_workspace(s);
  ASSERT_FALSE(bad);
  // Checked in two pieces because the full path stands before the first and the reader's own
  // reason stands between them.
  EXPECT_NE(bad.error().message.find("workspace.json is not a valid workspace document: "), std::string::npos);
  EXPECT_NE(bad.error().message.find(". Fix it or delete it to regenerate the defaults."), std::string::npos);
}

TEST(WorkspaceStore, RawReadersLookAtOneKey) {
  testing::TempDir t;
  put(t.path() / "workspace.json", "{}");
  // These readers answer without a full load and do not fail: a broken document gives the same as
  // an empty one. Sharing is turned off only by a real false, so the string "no" leaves it on. The
  // grid is trimmed and lowercased, so " GhostTY " gives ghostty, and an unknown name such as
  // kitty gives none.
  struct Case {
    const char* doc;
    bool shared;
    std::optional<std::string> grid;
  } cases[] = {
      {"{}", true, std::nullopt},
      {"not json", true, std::nullopt},
      {R"({"ai":{"mcp":{"shared":"no"}},"terminal":{"grid":" GhostTY "}})", true, "ghostty"},
      {R"({"ai":{"mcp":{"shared":false}},"terminal":{"grid":"kitty"}})", false, std::nullopt},
      {R"({"terminal":{"grid":""}})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    put(t.path() / "workspace.json", c.doc);
    EXPECT_EQ(ai_mcp_shared(t.path()), c.shared) << c.doc;
    EXPECT_EQ(terminal_grid(t.path()), c.grid) << c.doc;
  }
  EXPECT_TRUE(ai_mcp_shared(t.path() / "missing"));
}

// Without the engines' checks their blocks are saved as given; with them,
// each runs where the save runs it: after the terminal's own checks, the
// tiers' after every other.
TEST(WorkspaceSave, TheEnginesBlocksAreCheckedOnlyByTheChecksTheyGave) {
  testing::TempDir t;
  WorkspaceStore s(t.path());
  Workspace w = default_workspace();
  // Two values are wrong at once, so the message that comes back shows which check ran first.
  w.terminal.external_terminal = "no-such-terminal";
  w.terminal.center_width = 95;
  // The checks are held outside the store, so another test may have left some installed; clearing
  // them gives this test a known start.
  set_engine_checks({});
  auto loose = links::save_workspace(s, w);
  EXPECT_EQ(loose.error().message, "terminal.centerWidth '95' must be a percentage between 20 and 90");
  w.terminal.center_width.reset();
  EXPECT_TRUE(links::save_workspace(s, w)) << "unchecked without the terminals' check";
  set_engine_checks(
      {.terminal_and_ai = [](const Workspace&) -> std::optional<std::string> { return "terminal refused"; },
       .tiers = [](const Workspace&) -> std::optional<std::string> { return "tiers refused"; }});
  w.terminal.center_width = 95;
  // The width is wrong again, yet the terminal check answers, so it runs ahead of the width check.
  // With only the tiers check given, the width is reported first, and the tiers are reached once
  // the width is unset.
  EXPECT_EQ(links::save_workspace(s, w).error().message, "terminal refused");
  set_engine_checks({.tiers = [](const Workspace&) -> std::optional<std::string> { return "tiers refused"; }});
  EXPECT_EQ(links::save_workspace(s, w).error().message,
            "terminal.centerWidth '95' must be a percentage between 20 and 90");
  w.terminal.center_width.reset();
  EXPECT_EQ(links::save_workspace(s, w).error().message, "tiers refused");
  // Cleared again so that these refusing checks do not make later saves in the same process fail.
  set_engine_checks({});
}

TEST(WorkspaceSave, ChecksRefuseAndWriteNothing) {
  // The engines' own blocks are checked as the service fills their checks in.
  control_plane::install_workspace_checks();
  // Tabs are counted from zero in the messages, so the third tab, 'c', is tab 2. Numbers are not
  // rounded before they are checked: a font size of 5.9 is refused against a minimum of 6. Each
  // row breaks one rule, so the message does not depend on the order of the checks.
  struct Case {
    const char* patch;  // members merged over the default document
    const char* error;
  } cases[] = {
      {R"({"projectTypes":[]})", "workspace must define at least one project type"},
      {R"({"projectTypes":[{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"a","label":"C"}]})",
       "duplicate project type id: a"},
      {R"({"terminal":{"tabs":[{"title":"a","profile":"shell"},{"title":"b","profile":"shell"},{"title":"c","profile":"shell","startup":"x"}]}})",
       "terminal tab 2 ('c') carries `startup`"},
      {R"({"terminal":{"tabs":[{"title":"a","profile":"nope"}]}})",
       "terminal tab 0 ('a') asks for profile 'nope', which is not in the catalogue. Known: shell, "},
      {R"({"terminal":{"defaultProfile":"zzz"}})", "terminal.defaultProfile is 'zzz', which is not in the catalogue."},
      {R"({"terminal":{"grid":"kitty"}})", "terminal.grid is 'kitty'; it must be ghostty or alacritty"},
      {R"({"terminal":{"restore":{"agents":"Lazy"}}})", "terminal.restore.agents is 'Lazy'; it must be lazy, ask, auto or off"},
      {R"({"terminal":{"centerWidth":91}})", "terminal.centerWidth '91' must be a percentage between 20 and 90"},
      {R"({"terminal":{"looks":[{"id":"a","name":"A","fontSize":5.9}]}})",
       "terminal.looks: look 'a': fontSize is 5.9; it must be from 6 to 72."},
      {R"({"terminal":{"looks":[{"id":"a","name":"A"}],"shellLooks":{"zsh":"b"}}})",
       "terminal.shellLooks: the look 'b' of shell 'zsh' is not one of terminal.looks."},
      {R"({"terminal":{"externalTerminal":"xterm"}})",
       "terminal.externalTerminal is 'xterm'; it must be auto or the id of a terminal program REZ knows"},
      {R"({"files":{"codeFolder":"rel/x"}})", "files.codeFolder 'rel/x' must be an absolute path"},
      {R"({"ui":{"mode":"dim"}})", "ui.mode 'dim' is not a mode. Known: dark, light, system."},
      {R"({"ui":{"overrides":{"primary":"red"}}})",
       "ui.overrides.primary is 'red', which is not a colour. Use #rgb, #rrggbb or #rrggbbaa."},
      {R"({"ui":{"spaceLast":{"all":{"projectId":"__x__"}}}})", "ui.spaceLast.all.projectId '__x__' is not a project."},
      {R"({"ui":{"selectedSpaceId":"sp_x"}})", "ui.selectedSpaceId 'sp_x' is not a workspace id."},
      {R"({"rails":{"left":[{"id":"r","component":"nope"}]}})", "unknown widget component 'nope' in workspace rails."},
  };
  for (const auto& c : cases) {
    testing::TempDir t;
    json::Value doc = to_value(default_workspace());
    const json::Value patch = parsed_config(c.patch);
    // The patch is merged one level deep. When both sides hold an object its members are set one
    // by one, so {"terminal":{"centerWidth":91}} keeps the default tabs. Arrays, and sections the
    // default document lacks, such as ui, are taken whole.
    for (const auto& [k, v] : patch.as_object()) {
      json::Value* target = doc.as_object().find(k);
      if (target && target->is_object() && v.is_object())
        for (const auto& [k2, v2] : v.as_object()) target->as_object().set(k2, v2);
      else
        doc.as_object().set(k, v);
    }
    auto w = json::from_value<Workspace>(doc);
    // The patched document must still read, so that the refusal below comes from the save and not
    // from the reader.
    ASSERT_TRUE(w) << c.patch;
    WorkspaceStore s(t.path());
    auto st = links::save_workspace(s, *w);
    ASSERT_FALSE(st) << c.patch;
    EXPECT_EQ(st.error().message.substr(0, std::string_view(c.error).size()), c.error) << c.patch;
    // The root must be completely empty, so the checks have to run before the first file is
    // created. Each case has its own folder so that one cannot hide what another left behind.
    EXPECT_TRUE(fs::is_empty(t.path())) << c.patch;
  }
  // Values at their limits pass.
  Workspace ok = default_workspace();
  ok.terminal.center_width = 20;
  // The grid is compared trimmed and without case here, as terminal_grid does. The blank code
  // folder on the next line counts as not set and so escapes the absolute path rule.
  ok.terminal.grid = " Ghostty ";
  ok.files.code_folder = "   ";
  ok.ui = UiSettings{};
  // Builds the 25 ids sp_aaaaaaaa to sp_aaaaaaay. None of them is a space of the document, which
  // this check does not mind. The entry "all" added afterwards counts like any other and makes 26.
  for (int i = 0; i < 25; ++i) ok.ui->space_last["sp_" + std::string(7, 'a') + char('a' + i)] = SpaceLast{"p"};
  EXPECT_TRUE(validate_workspace(ok));
  ok.ui->space_last["all"] = SpaceLast{"p"};
  EXPECT_EQ(validate_workspace(ok).error().message, "ui.spaceLast names 26 workspaces; at most 25.");
}

// The sections whose records the engines own read through them once the
// service has filled their readers: a wrong member fails the document.
TEST(WorkspaceDocument, EngineSectionsReadThroughTheirRecords) {
  control_plane::install_workspace_checks();
  // The messages start with the path of the section, and for a look also with its index, so a
  // person can find the wrong member in a long document. Only the beginning is compared, since the
  // list of expected names may follow it.
  struct Wrong {
    const char* doc;
    const char* message;
  } wrong[] = {
      {R"({"ai":{"tiers":{"heavy":{"model":"m","effort":"e","bogus":1}}}})",
       "ai.tiers: unknown field `bogus`, expected one of `model`, `effort`, `perAgent`"},
      {R"({"ai":{"tiers":{"heavy":{"model":"m","effort":"e","perAgent":{"codex":{"flags":1}}}}}})",
       "ai.tiers: unknown field `flags`, expected `model` or `effort`"},
      {R"({"ai":{"handoff":{"percnt":50}}})", "ai.handoff: unknown field `percnt`"},
      {R"({"terminal":{"looks":[{"id":"a","name":"A","opacity":1}]}})",
       "terminal.looks[0]: unknown field `opacity`, expected one of `id`, `name`, `theme`, `fontFamily`, `fontSize`, "
       "`cursorStyle`, `cursorBlink`"},
  };
  for (const auto& c : wrong) {
    auto w = json::read<Workspace>(c.doc);
    ASSERT_FALSE(w) << c.doc;
    EXPECT_TRUE(w.error().detail().starts_with(c.message)) << c.doc << "\n" << w.error().detail();
  }
  // Tiers are kept ordered by name; an empty map stays an empty map.
  auto w = json::read<Workspace>(
      R"({"ai":{"tiers":{"light":{"model":"l","effort":"low"},"heavy":{"model":"h","effort":"high"}}}})");
  ASSERT_TRUE(w) << w.error().text();
  // The input has light first and the output has heavy first, so the order depends on the names
  // and not on how the document was typed.
  EXPECT_EQ(json::write(*w->ai.tiers),
            R"({"heavy":{"model":"h","effort":"high"},"light":{"model":"l","effort":"low"}})");
  auto empty = json::read<Workspace>(R"({"ai":{"tiers":{}}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write(*empty->ai.tiers), "{}");
}

// A preset's process reads as a process spec once the service has set its
// reader: null and a wrong member are refused, an absent one is empty.
TEST(PresetProcess, ReadsAsAProcessSpec) {
  control_plane::install_workspace_checks();
  auto empty = json::read<layout::Preset>(R"({"id":"p","label":"P"})");
  ASSERT_TRUE(empty) << empty.error().text();
  // An absent process and an explicit null are not the same: the first gives an empty object, the
  // second is refused in the table below.
  EXPECT_EQ(json::write(empty->process), "{}");
  auto given = json::read<layout::Preset>(R"({"id":"p","label":"P","process":{"profile":"x"}})");
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(json::write(given->process), R"({"profile":"x"})");
  // Both columns point just after the process value and not at the wrong part inside it: null ends
  // at column 36 and is reported at 37, and the object {"stages":7} ends at 44 and is reported at
  // 45.
  struct Wrong {
    const char* in;
    const char* message;
  } wrong[] = {
      {R"({"id":"p","label":"P","process":null})",
       "process: invalid type: null, expected struct ProcessSpec at line 1 column 37"},
      {R"({"id":"p","label":"P","process":{"stages":7}})",
       "process: invalid type: integer `7`, expected a sequence at line 1 column 45"},
  };
  for (const auto& c : wrong) {
    auto p = json::read<layout::Preset>(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().detail(), c.message) << c.in;
  }
  // Every preset the program ships reads so.
  for (const auto& p : layout::builtin_presets()) EXPECT_TRUE(json::from_value<project::ProcessSpec>(p.process)) << p.id;
}

// ---- edits under the lock ---------------------------------------------------------------

TEST(WorkspaceSave, PinnedProjectFollowsTheSelectedSpacesPins) {
  Workspace w = default_workspace();
  w.ui = default_ui_settings();
  w.spaces.push_back(json::Object{{"id", "sp_aaaaaaaa"}});
  // The last entry belongs to a space the document does not have; its pin p4 must not be chosen
  // even when that space is still the selected one.
  w.ui->space_pins = {{"all", {"p1", "p2"}}, {"sp_aaaaaaaa", {"p3"}}, {"sp_gonegone", {"p4"}}};
  struct Case {
    // The field changes says whether an answer is expected at all, and pin what it holds. The
    // first pin of the selected list wins, so "all" gives p1 and sp_aaaaaaaa gives p3. When p1 is
    // already stored there is nothing to change. At version 28 no pin is derived, although the
    // same pins at version 33 give p1.
    std::optional<std::string> selected, stored;
    std::uint32_t version;
    bool changes;
    std::optional<std::string> pin;
  } cases[] = {
      {std::nullopt, std::nullopt, 33, true, "p1"},
      {"all", "p1", 33, false, std::nullopt},
      {"sp_aaaaaaaa", "p1", 33, true, "p3"},
      {"sp_gonegone", std::nullopt, 33, true, "p1"},  // a space that has gone counts as all
      {std::nullopt, std::nullopt, 28, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Workspace d = w;
    d.version = c.version;
    d.ui->selected_space_id = c.selected;
    d.ui->pinned_project_id = c.stored;
    // There are two levels of absence: no result means leave the stored pin alone, while a result
    // with an empty value means clear it. Mixing them up would either keep a stale pin or wipe a
    // good one.
    auto got = derived_pinned_project(d);
    ASSERT_EQ(got.has_value(), c.changes) << c.selected.value_or("-");
    if (got) EXPECT_EQ(got->value, c.pin);
  }
  // No pins of the selection: a stored pin is cleared; no ui: nothing.
  Workspace none = w;
  none.ui->space_pins.clear();
  none.ui->pinned_project_id = "p1";
  auto cleared = derived_pinned_project(none);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->value);
  none.ui.reset();
  EXPECT_FALSE(derived_pinned_project(none));

  // The save stores the derived pin and leaves the caller's document.
  testing::TempDir t;
  WorkspaceStore s(t.path());
  Workspace mine = w;
  mine.ui->selected_space_id = "sp_aaaaaaaa";
  mine.ui->pinned_project_id = "p1";
  ASSERT_TRUE(links::save_workspace(s, mine));
  // The save works on its own copy. A caller that needs the derived pin has to load the document
  // again, as the next line does.
  EXPECT_EQ(mine.ui->pinned_project_id, std::optional<std::string>("p1"));
  EXPECT_EQ(load_workspace(s)->ui->pinned_project_id, std::optional<std::string>("p3"));

  // An upgraded document is answered as it is written back.
  testing::TempDir old_root;
  put(old_root.path() / "workspace.json",
      R"({"version":30,"ui":{"pinnedProjectId":"p1","spacePins":{"all":["p2"]}}})");
  WorkspaceStore old_store(old_root.path());
  // The stored pin p1 is not among the pins of "all", so p2 takes its place. The answer and the
  // file must agree, otherwise the next load would see a different pin from the one just given
  // out.
  EXPECT_EQ(load_workspace(old_store)->ui->pinned_project_id, std::optional<std::string>("p2"));
  EXPECT_NE(slurp(old_root.path() / "workspace.json").find(R"("pinnedProjectId": "p2")"), std::string::npos);
}

TEST(WorkspaceSave, EverySaveIsAnnouncedOnTheChangeBus) {
  // Counts the notices after a given position that concern the workspace as a whole; one that
  // carries a project is about something else and is skipped.
  auto announced = [](std::uint64_t from) {
    int n = 0;
    // The answer is held first: a range-for over a member of a temporary
    // would read it after it is gone.
    const auto since = bus::events_since(from, 100);
    for (const auto& e : std::get<std::vector<bus::ChangeNotice>>(since))
      if (e.entity == "workspace" && !e.project) ++n;
    return n;
  };
  testing::TempDir t;
  WorkspaceStore s(t.path());
  // The bus is shared by the whole process, so the position is taken just before each save and
  // notices from other tests or earlier steps are left out of the count.
  std::uint64_t from = bus::head();
  const std::uint64_t rev = bus::revision_global({"workspace"});
  ASSERT_TRUE(links::save_workspace(s, default_workspace()));
  EXPECT_EQ(announced(from), 1);
  EXPECT_EQ(bus::revision_global({"workspace"}), rev + 1);
  // A refused document is not announced; a failed write is.
  from = bus::head();
  Workspace bad = default_workspace();
  bad.project_types.clear();
  EXPECT_FALSE(links::save_workspace(s, bad));
  EXPECT_EQ(announced(from), 0);
  put(t.path() / "file", "x");
  // The root lies beneath a regular file, so its folder cannot be created. The default document
  // passes every check, which means this save fails while writing and not in validation.
  WorkspaceStore under_a_file(t.path() / "file" / "root");
  from = bus::head();
  EXPECT_FALSE(links::save_workspace(under_a_file, default_workspace()));
  EXPECT_EQ(announced(from), 1);
}

TEST(WorkspaceEdits, GroupsTakeTheNextOrder) {
  testing::TempDir t;
  WorkspaceStore s(t.path());
  auto a = save_project_group(s, std::nullopt, "A", std::nullopt);
  ASSERT_TRUE(a) << a.error().message;
  // The first group gets 0. After B and C were given 3 and 7, D takes one more than the largest,
  // 8; the gaps in between are not filled. An order that is given is stored as it is, even a
  // negative one.
  EXPECT_EQ(a->back().order, 0);
  ASSERT_TRUE(save_project_group(s, std::nullopt, "B", 3));
  ASSERT_TRUE(save_project_group(s, std::nullopt, "C", 7));
  auto d = save_project_group(s, std::nullopt, "D", std::nullopt);
  EXPECT_EQ(d->back().order, 8);
  auto neg = save_project_group(s, std::nullopt, "E", -4);
  EXPECT_EQ(neg->back().order, -4);
  // Relabel without an order keeps it.
  const std::string id = (*d)[1].id;
  auto re = save_project_group(s, id, "B2", std::nullopt);
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)[1].label, "B2");
  EXPECT_EQ((*re)[1].order, 3);
  EXPECT_EQ(save_project_group(s, "g_nope", "x", std::nullopt).error().message, "no such group 'g_nope'");
  // Removing a group that is no longer there answers false and is not an error, unlike saving
  // under an unknown id. Five groups were made and one removed, which leaves the four counted
  // below.
  EXPECT_EQ(*remove_project_group(s, id), true);
  EXPECT_EQ(*remove_project_group(s, id), false);
  EXPECT_EQ(load_workspace(s)->project_groups.size(), 4u);
}

TEST(WorkspaceEdits, WidgetsViewsAndTypes) {
  testing::TempDir t;
  WorkspaceStore s(t.path());
  Widget w;
  w.id = "mine";
  w.component = "doc";
  // No load comes first: the edit itself starts from the defaults on this empty root. The coding
  // type has no rails, so it first receives a copy of the document's left rail and then the new
  // widget at its end.
  ASSERT_TRUE(add_widget(s, "coding", "rail:left", w, std::nullopt));
  auto doc = load_workspace(s);
  ASSERT_TRUE(doc->project_types[0].rails);
  EXPECT_EQ(doc->project_types[0].rails->left->size(), 4u);  // the document's three, then ours
  EXPECT_FALSE(doc->project_types[0].rails->right);
  EXPECT_EQ(add_widget(s, "coding", "rail:left", w, std::nullopt).error().message,
            "widget id 'mine' is already used in rail:left");
  w.id = "other";
  EXPECT_EQ(add_widget(s, "coding", "rail:left", w, "zzz").error().message, "no such widget: zzz");
  // The last argument names the widget to insert after. rail_projects is at index 0, so the new
  // one lands at index 1; without a name it would go to the end.
  ASSERT_TRUE(add_widget(s, "coding", "rail:left", w, "rail_projects"));
  EXPECT_EQ(load_workspace(s)->project_types[0].rails->left->at(1).id, "other");
  ASSERT_TRUE(remove_widget(s, "coding", "rail:left", "other"));
  EXPECT_EQ(remove_widget(s, "coding", "rail:left", "other").error().message, "no such widget: other");
  // A widget the component table does not know is refused on save.
  w.id = "bad";
  w.component = "nope";
  EXPECT_EQ(add_widget(s, "coding", "tasks", w, std::nullopt).error().message.substr(0, 34),
            "unknown widget component 'nope' in");
  View v;
  v.id = "tasks";
  v.label = "T";
  // The view id exists already and the view to insert after does not; the duplicate is the one
  // reported.
  EXPECT_EQ(add_view(s, "coding", v, "missing").error().message, "view 'tasks' already exists in 'coding'");
  EXPECT_EQ(add_view(s, "nope", v, std::nullopt).error().message, "no such project type: nope");
  ASSERT_TRUE(set_view_hidden(s, "coding", "tasks", true));
  ASSERT_TRUE(set_view_hidden(s, "coding", "tasks", true));  // saved again
  ASSERT_TRUE(delete_type_view(s, "coding", "tasks"));
  EXPECT_EQ(delete_type_view(s, "coding", "tasks").error().message, "no such view: tasks");
  EXPECT_EQ(delete_project_type(s, "zzz").error().message, "no such project type: zzz");
  ASSERT_TRUE(delete_project_type(s, "general"));
  // With one type left the answer is about the last type even though zzz does not exist, so the
  // count is checked before the id is looked up.
  EXPECT_EQ(delete_project_type(s, "zzz").error().message, "cannot remove the last project type");
  ProjectType wood;
  wood.id = "woodworking";
  wood.label = "W";
  // canonical_project_type reads this name as coding, so a new type under it would not be reached
  // by the projects that name it.
  EXPECT_EQ(add_project_type(s, wood).error().message,
            "'woodworking' is a project type REZ 0.5.2 removed (projects of it open as coding); pick another id");
  EXPECT_EQ(add_project_type(s, coding_type_preset()).error().message, "project type 'coding' already exists");
}

// The main file rewritten by hand on one line: an edit that stores the
// document puts it back in the writer's form, one that stores nothing
// leaves the line.
void flatten_main(const fs::path& root) {
  const fs::path main = workspace_files(root);
  put(main, json::write(parsed_config(slurp(main))));
}
// The writer's form spans several lines and the flattened one has no line break, so a single
// newline shows that the document was stored. This works only after flatten_main has run on the
// same root.
bool main_untouched(const fs::path& root) { return slurp(workspace_files(root)).find('\n') == std::string::npos; }

TEST(WorkspaceEdits, StackSkillsAndMcpJoinTheTemplatesSpaceType) {
  testing::TempDir t;
  WorkspaceStore s(t.path());
  Workspace host = default_workspace();
  // Two space types share one id and differ only in their template, so an edit that looked at the
  // id alone would change the wrong one.
  host.space_types.push_back(json::Object{{"id", "st_one"}, {"fromTemplate", "tp_a"}});
  host.space_types.push_back(*json::parse(
      R"({"id":"st_one","fromTemplate":"tp_b","overrides":{"look":"x","ai":{"skills":["review"]}}})"));
  ASSERT_TRUE(links::save_workspace(s, host));

  auto added = add_stack_skills_and_mcp(s, {"review", "rez-api", "rez-api"}, {"github"}, "st_one", "tp_b");
  ASSERT_TRUE(added) << added.error().message;
  // Only real additions are reported, each with its kind in front. review was already listed and
  // rez-api was passed twice, so one skill and one server remain.
  EXPECT_EQ(*added, (std::vector<std::string>{"skill:rez-api", "mcp:github"}));
  auto w = load_workspace(s);
  EXPECT_EQ(json::write(w->space_types[1]),
            R"({"id":"st_one","fromTemplate":"tp_b","overrides":{"look":"x","ai":{"skills":["review","rez-api"],"mcp":["github"]}}})");
  EXPECT_EQ(json::write(w->space_types[0]), R"({"id":"st_one","fromTemplate":"tp_a"})");
  // Nothing new, or no type of that template: nothing added (the document
  // is written all the same).
  flatten_main(t.path());
  EXPECT_TRUE(add_stack_skills_and_mcp(s, {"review"}, {"github"}, "st_one", "tp_b")->empty());
  EXPECT_FALSE(main_untouched(t.path()));
  // The template matches no type here and the id matches none on the next line; both have to fit
  // the same entry.
  EXPECT_TRUE(add_stack_skills_and_mcp(s, {"review"}, {}, "st_one", "tp_c")->empty());
  EXPECT_TRUE(add_stack_skills_and_mcp(s, {"review"}, {}, "st_two", "tp_a")->empty());
  // A type without overrides gains the AI block with both lists.
  EXPECT_EQ(*add_stack_skills_and_mcp(s, {"review"}, {}, "st_one", "tp_a"), (std::vector<std::string>{"skill:review"}));
  EXPECT_EQ(json::write(load_workspace(s)->space_types[0]),
            R"({"id":"st_one","fromTemplate":"tp_a","overrides":{"ai":{"skills":["review"],"mcp":[]}}})");
}

TEST(WorkspaceEdits, UnpinningTakesTheProjectOffEverySpace) {
  testing::TempDir t;
  WorkspaceStore s(t.path());
  Workspace host = default_workspace();
  host.ui = default_ui_settings();
  host.ui->space_pins = {{"all", {"p1", "p2"}}, {"sp_aaaaaaaa", {"p1"}}, {"sp_bbbbbbbb", {}}, {"sp_cccccccc", {"p3"}}};
  ASSERT_TRUE(links::save_workspace(s, host));

  auto r = unpin_project(s, "p1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  using Pins = std::map<std::string, std::vector<std::string>>;
  // Taking p1 away empties the list of sp_aaaaaaaa, and its entry goes with it; sp_bbbbbbbb, which
  // was empty from the start, is gone too. The lists that still hold a project remain in their
  // order.
  EXPECT_EQ(load_workspace(s)->ui->space_pins, (Pins{{"all", {"p2"}}, {"sp_cccccccc", {"p3"}}}));
  // Pinned nowhere: false, and nothing is written.
  flatten_main(t.path());
  EXPECT_FALSE(*unpin_project(s, "p1"));
  EXPECT_TRUE(main_untouched(t.path()));
  // The list of "all" stays when it empties.
  EXPECT_TRUE(*unpin_project(s, "p2"));
  EXPECT_EQ(load_workspace(s)->ui->space_pins, (Pins{{"all", {}}, {"sp_cccccccc", {"p3"}}}));
  // A document without ui has nothing to unpin.
  testing::TempDir t2;
  WorkspaceStore s2(t2.path());
  // Writes the defaults first, so that there is a main file for flatten_main to rewrite.
  ASSERT_TRUE(load_workspace(s2));
  flatten_main(t2.path());
  EXPECT_FALSE(*unpin_project(s2, "p1"));
  EXPECT_TRUE(main_untouched(t2.path()));
}

// Unwraps an answer that may rightly be empty. A failure also gives nullopt, but it is recorded
// with its message, so it cannot pass as nothing remembered.
std::optional<std::string> ok(const Result<std::optional<std::string>>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::nullopt;
}

TEST(WorkspaceEdits, ASpaceRemembersItsProject) {
  testing::TempDir t;
  WorkspaceStore s(t.path());
  ASSERT_TRUE(load_workspace(s));  // the defaults: no ui, no spaces
  // A null space means the call only asks and stores nothing. The key is checked even then. An id
  // such as sp_AAAAAAAA is refused for its capitals and sp_short for its length; the ids accepted
  // further down have eight lowercase letters after the prefix.
  struct Refusal {
    const char *key, *space, *project, *error;
  } refusals[] = {
      {"nope", nullptr, nullptr, "'nope' is not a workspace id."},
      {"sp_AAAAAAAA", nullptr, nullptr, "'sp_AAAAAAAA' is not a workspace id."},
      {"all", "sp_short", "p1", "'sp_short' is not a workspace id."},
      {"all", "all", "r:p1", "projectId 'r:p1' is a project of another host; only a project of this machine can be pinned yet."},
      {"all", "all", "__x__", "projectId '__x__' is not a project."},
      {"all", "all", "Bad Id", "projectId: "},
  };
  for (const auto& c : refusals) {
    std::optional<SpaceProject> pair;
    if (c.space) pair = SpaceProject{c.space, c.project};
    auto r = remember_space_project(s, c.key, pair);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message.substr(0, std::string_view(c.error).size()), c.error);
  }
  // None of the refused calls may have added the default ui on the way, which a check made after
  // the change would have done.
  EXPECT_FALSE(load_workspace(s)->ui);

  // "all" needs no space; the document gains the default ui.
  auto first = remember_space_project(s, "all", SpaceProject{"all", "p1"});
  ASSERT_TRUE(first) << first.error().message;
  // The call answers with what was remembered before it, and at first that is nothing. A call
  // without a pair then reads p1 back.
  EXPECT_FALSE(*first);
  auto w = load_workspace(s);
  ASSERT_TRUE(w->ui);
  EXPECT_EQ(w->ui->space_last.at("all").project_id, "p1");
  EXPECT_EQ(w->ui->mode, "dark");
  EXPECT_EQ(ok(remember_space_project(s, "all", std::nullopt)), std::optional<std::string>("p1"));
  EXPECT_EQ(ok(remember_space_project(s, "sp_aaaaaaaa", std::nullopt)), std::nullopt);

  // A well-formed id of no space, or the project already remembered:
  // nothing is written.
  flatten_main(t.path());
  // The answer belongs to the key and not to the space in the pair: sp_zzzzzzzz is well formed but
  // no space of this document, so p2 is not stored and the p1 of "all" is returned.
  EXPECT_EQ(ok(remember_space_project(s, "all", SpaceProject{"sp_zzzzzzzz", "p2"})), std::optional<std::string>("p1"));
  EXPECT_EQ(ok(remember_space_project(s, "all", SpaceProject{"all", "p1"})), std::optional<std::string>("p1"));
  EXPECT_TRUE(main_untouched(t.path()));

  // A space of the document: its entry is set and entries of spaces that
  // have gone are dropped.
  Workspace host = *load_workspace(s);
  host.spaces.push_back(json::Object{{"id", "sp_aaaaaaaa"}});
  host.ui->space_last["sp_gonegone"] = SpaceLast{"p9"};
  ASSERT_TRUE(links::save_workspace(s, host));
  EXPECT_EQ(ok(remember_space_project(s, "sp_aaaaaaaa", SpaceProject{"sp_aaaaaaaa", "p3"})), std::nullopt);
  std::vector<std::string> keys_left;
  // Copied into a local because the loop below walks a member of the document; taken from the
  // temporary result, that member would be gone before the loop ran.
  const Workspace after = *load_workspace(s);
  for (const auto& [k, v] : after.ui->space_last) keys_left.push_back(k + "=" + v.project_id);
  EXPECT_EQ(keys_left, (std::vector<std::string>{"all=p1", "sp_aaaaaaaa=p3"}));
}

TEST(WorkspaceEdits, WholeDocumentWriteKeepsTheHostsParts) {
  testing::TempDir t;
  WorkspaceStore s(t.path());
  Workspace host = default_workspace();
  host.ui = UiSettings{};
  host.ui->selected_space_id = "all";
  // The stored pin equals the first pin of "all", so the save has nothing to derive and the
  // expectations below see exactly these values.
  host.ui->pinned_project_id = "p1";
  host.ui->space_pins["all"] = {"p1"};
  host.terminal.agents.permission = "ask";
  host.terminal.tabs.push_back({"yolo", "claude-yolo", std::nullopt});
  host.spaces.push_back(json::Object{{"id", "sp_aaaaaaaa"}});
  ASSERT_TRUE(links::save_workspace(s, host));

  // Every case sends a document without ui or spaces, so whatever is found of them afterwards was
  // kept from the host. The actor decides the rest: for "cli" the host's permission, ask, stays,
  // and for "ui" the sent one, skip, is stored.
  struct Case {
    const char* actor;
    std::vector<TerminalTab> tabs;
    std::string default_profile;
    std::vector<std::string> stored_profiles;
    std::string stored_default;
    std::string permission;
  } cases[] = {
      // an agent's new yolo tab gets the ask-level profile; a tab the host
      // has is kept as sent; the default cannot leave an agent profile
      {"cli", {{"claude", "claude-interactive", {}}, {"yolo", "claude-yolo", {}}, {"new", "claude-yolo", {}}}, "shell",
       {"claude-interactive", "claude-yolo", "claude"}, "claude-interactive", "ask"},
      // the window gets what it sends
      {"ui", {{"new", "claude-yolo", {}}}, "claude-yolo", {"claude-yolo"}, "claude-yolo", "skip"},
  };
  for (const auto& c : cases) {
    Workspace in = default_workspace();  // no ui, no spaces, permission skip
    in.terminal.tabs = c.tabs;
    in.terminal.default_profile = c.default_profile;
    auto saved = replace_workspace(s, in, c.actor);
    ASSERT_TRUE(saved) << saved.error().message;
    std::vector<std::string> profiles;
    for (const auto& tab : saved->terminal.tabs) profiles.push_back(tab.profile);
    EXPECT_EQ(profiles, c.stored_profiles) << c.actor;
    EXPECT_EQ(saved->terminal.default_profile, c.stored_default) << c.actor;
    EXPECT_EQ(saved->terminal.agents.permission, c.permission) << c.actor;
    ASSERT_TRUE(saved->ui) << c.actor;
    EXPECT_EQ(saved->ui->selected_space_id, "all");
    EXPECT_EQ(saved->ui->pinned_project_id, "p1");
    EXPECT_EQ(saved->spaces.size(), 1u);
    // What the call returns must be what was stored, including the parts it kept or replaced, so
    // the caller can go on with it without loading again.
    EXPECT_EQ(*load_workspace(s), *saved);
    // Back to the host's settings for the next case.
    ASSERT_TRUE(links::save_workspace(s, host));
  }
  // Between plain profiles an agent is obeyed; onto an agent program not.
  host.terminal.default_profile = "shell";
  ASSERT_TRUE(links::save_workspace(s, host));
  Workspace in = host;
  // The host's default is now the plain shell. An agent asking for codex-yolo is not refused; the
  // rest of its document is taken and the default stays shell.
  in.terminal.default_profile = "codex-yolo";
  EXPECT_EQ(replace_workspace(s, in, "mcp")->terminal.default_profile, "shell");
}


TEST(WorkspaceLookups, ProjectTypeFamilyOfAProject) {
  testing::TempDir t;
  // The family is the type's own and need not be its id: general belongs to rez. projectType names
  // the type directly, domain is normalised first, so " Coding/web" is coding, and a project with
  // neither counts as coding. An unknown type gives no family at all.
  struct Case {
    const char* project;
    std::optional<std::string> family;
  } cases[] = {
      {R"({"projectType":"general"})", "rez"},
      {R"({"domain":" Coding/web"})", "coding"},
      {R"({"domain":"woodworking"})", "coding"},
      {R"({})", "coding"},
      {R"({"projectType":"nope"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(project_type_for(t.path(), parsed_config(c.project)), c.family) << c.project;
  // A document that cannot be read gives none.
  put(t.path() / "workspace.local.json", "[");
  EXPECT_EQ(project_type_for(t.path(), parsed_config("{}")), std::nullopt);
}

// The agents' settings patch holds the workspace lock around its load and
// save: a wait that runs out refuses with the lock's sentence and writes
// nothing; patches at once lose none of each other's keys.
TEST(AgentSettingsPatch, RefusedWhenTheLockWaitRunsOutAndNeverLosesAConcurrentKey) {
  EnvFormat f(nullptr);
  testing::TempDir t;
  WorkspaceStore store(t.path());
  ASSERT_TRUE(load_workspace(store));
  const std::string before = slurp(workspace_files(t.path()));
  {
    // The limit applies to the whole process. It is shortened so that the refused wait takes a
    // fraction of a second, and the former value is kept to be put back.
    const auto prev = locks::set_wait_limit(std::chrono::milliseconds(200));
    auto held = locks::write_lock_waiting(t.path(), "", "workspace");
    ASSERT_FALSE(held.refused());
    std::optional<Result<AgentsConfig>> got;
    // The patch runs on another thread because the holder of the lock is let through. Joining
    // while the lock is still held makes sure the wait runs out and is not ended by a release.
    std::thread other([&] {
      got = patch_terminal_agents(store, parsed_config(R"({"models":{"claude":"opus"}})").as_object());
    });
    other.join();
    // Put back before the assertion below, which leaves the test when it fails and would otherwise
    // keep the short limit for the tests that follow.
    locks::set_wait_limit(prev);
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(got->error().message.starts_with("waited ")) << got->error().message;
    EXPECT_NE(got->error().message.find("workspace write lock"), std::string::npos) << got->error().message;
  }
  EXPECT_EQ(slurp(workspace_files(t.path())), before);

  const char* ids[] = {"claude", "codex", "antigravity", "gemini", "opencode", "pi"};
  std::vector<std::thread> writers;
  // Six threads share one store and each sets a key of its own, for instance
  // {"models":{"pi":"m-pi"}}. The id is captured by value because the loop variable moves on while
  // the threads run.
  for (const char* id : ids)
    writers.emplace_back([&, id] {
      auto r = patch_terminal_agents(store, parsed_config(std::string(R"({"models":{")") + id + R"(":"m-)" + id + "\"}}").as_object());
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
    });
  for (auto& w : writers) w.join();
  auto w = load_workspace(store);
  ASSERT_TRUE(w);
  // A patch that loaded before another's save and stored after it would drop that key, so anything
  // less than six means load and save were not covered by one lock.
  EXPECT_EQ(w->terminal.agents.models.size(), 6u);
  EXPECT_EQ(w->terminal.agents.models["pi"], "m-pi");

  // The default agent moves the terminal's default profile to its mode.
  auto set = patch_terminal_agents(store, parsed_config(R"({"default":"codex","perAgent":{"codex":"ask"}})").as_object());
  ASSERT_TRUE(set) << set.error().message;
  auto after = load_workspace(store);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->terminal.default_profile, "codex");
}

}  // namespace
}  // namespace rez::config

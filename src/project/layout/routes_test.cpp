// A project's layout over the real control plane: read, replaced whole and
// edited by operations, on plain projects made by POST /api/projects.
#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "control/machine_token/machine_token.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/config/store.hpp"
#include "project/layout/answer.hpp"
#include "project/project_store/project.hpp"
#include "base/json/record.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Plain project folders (project.json, changelog.jsonl) for the test's life.
struct PlainFormat_layout_routes {
  // The setting is process-wide, so it is undone in the destructor and does not carry over to
  // tests that run later in the same process.
  PlainFormat_layout_routes() { rez::env::set_process("REZ_STORE_FORMAT", "1"); }
  ~PlainFormat_layout_routes() { rez::env::unset_process("REZ_STORE_FORMAT"); }
};

// One running control plane with one project, p1, and helpers that read its files directly. The
// order of the members matters: `plain` is built before `plane`, so the store format is set when
// the plane starts, and destroyed after it, so it still holds while the plane shuts down.
struct Plane_layout_routes {
  PlainFormat_layout_routes plain;
  InProcess plane;
  fs::path doc;
  Plane_layout_routes() {
    // The checks are EXPECT because ASSERT returns from the function and cannot be used in a
    // constructor.
    auto made = plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    EXPECT_EQ(made.status, 200) << made.body;
    doc = plane.root() / "p1" / "project.json";
    EXPECT_TRUE(fs::is_regular_file(doc));
  }
  // The raw text of project.json. Comparing it before and after a refused call also catches a
  // rewrite that leaves the same JSON with different bytes.
  std::string bytes() const { return testing::read_file(doc); }
  json::Value stored() const {
    auto v = json::parse(bytes());
    return v ? *v : json::Value();
  }
  // Returns the last changelog line. Trailing newlines are skipped first, then the newline before
  // the line is looked for: for "A\nB\n" end is 2 and start is 1, so one character from index 2 is
  // taken, "B". With a single line there is no earlier newline and the text is taken from index 0.
  json::Value last_entry() const {
    const std::string log = testing::read_file(plane.root() / "p1" / "changelog.jsonl");
    const auto end = log.find_last_not_of('\n');
    const auto start = log.rfind('\n', end);
    auto v = json::parse(log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1));
    return v ? *v : json::Value();
  }
};

// Follows a path of keys and gives a shared null value when a key is missing, so an absent field
// can be compared like any other. The result refers into v, so v has to outlive it.
const json::Value& at_layout_routes(const json::Value& v, std::initializer_list<const char*> path) {
  static const json::Value null;
  const json::Value* cur = &v;
  for (const char* k : path) {
    cur = cur->find(k);
    if (!cur) return null;
  }
  return *cur;
}

// Finds a view by id in a layout answer, or gives nullptr. The pointer refers into the answer,
// which is why callers keep the answer in a named variable.
const json::Value* view_layout_routes(const json::Value& answer, std::string_view id) {
  for (const json::Value& v : at_layout_routes(answer, {"resolved", "views"}).as_array())
    if (at_layout_routes(v, {"id"}).as_string() == id) return &v;
  return nullptr;
}

// One call gives the project's type with its overlay: the views the layout
// route answers (which only hides the GitHub one without a GitHub remote).
TEST(LayoutRoutes, TheProjectsLayoutInOneCall) {
  Plane_layout_routes p;
  auto r = p.plane.call("GET", "/api/projects/p1/layout");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> answered;
  for (const json::Value& v : at_layout_routes(r.json(), {"resolved", "views"}).as_array())
    answered.push_back(at_layout_routes(v, {"id"}).as_string());
  auto doc = project::get(p.plane.root(), "p1");
  ASSERT_TRUE(doc);
  auto built = layout::project_layout(p.plane.root(), *doc);
  ASSERT_TRUE(built) << built.error().message;
  std::vector<std::string> ids;
  for (const auto& v : built->type.views) ids.push_back(v.id);
  EXPECT_FALSE(ids.empty());
  // Compares the order as well as the ids, so the route and project_layout have to agree on both.
  EXPECT_EQ(ids, answered);

  // Changes the loaded copy and not the file: project_layout resolves from the document it is
  // given.
  doc->meta.project_type = "no-such-type";
  auto refused = layout::project_layout(p.plane.root(), *doc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404);
  EXPECT_EQ(refused.error().message, "no such project type: no-such-type");
}

TEST(LayoutRoutes, ReadWithoutOverlay) {
  Plane_layout_routes p;
  auto r = p.plane.call("GET", "/api/projects/p1/layout");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value a = r.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.as_object()) keys.push_back(k);
  // Checks the exact keys in the order they are written. There is no spaceId, since no space was
  // asked for.
  EXPECT_EQ(keys, (std::vector<std::string>{"resolved", "overlay", "source", "presetsAvailable"}));
  EXPECT_TRUE(at_layout_routes(a, {"overlay"}).is_null());
  // Without an overlay nothing can come from the project, and hiding github for want of a remote
  // does not change its source either.
  for (const auto& [id, s] : at_layout_routes(a, {"source", "views"}).as_object()) EXPECT_EQ(s.as_string(), "type") << id;
  const json::Value* gh = view_layout_routes(a, "github");
  ASSERT_TRUE(gh) << "the coding type has a github tab";
  EXPECT_EQ(at_layout_routes(*gh, {"hidden"}), json::Value(true)) << "a repository without remotes hides it";
  std::vector<std::string> presets;
  for (const json::Value& id : at_layout_routes(a, {"presetsAvailable"}).as_array()) presets.push_back(id.as_string());
  EXPECT_NE(std::find(presets.begin(), presets.end(), "coding"), presets.end());
  EXPECT_NE(std::find(presets.begin(), presets.end(), "blank"), presets.end());
  // The space "all" has to give the same bytes as no space at all.
  EXPECT_EQ(p.plane.call("GET", "/api/projects/p1/layout?space=all").body, r.body);
  auto ghost = p.plane.call("GET", "/api/projects/ghost/layout");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, R"({"error":"no such project: ghost"})");
}

TEST(LayoutRoutes, EditByOperations) {
  Plane_layout_routes p;
  // The second operation moves the view the first one adds, so the request succeeds only if
  // operations run in order and each sees the result of the one before.
  auto r = p.plane.call("PATCH", "/api/projects/p1/layout",
                        R"({"ops":[{"op":"addView","view":{"id":"v1","label":"V"}},{"op":"moveView","id":"v1","index":0}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value a = r.json();
  EXPECT_EQ(at_layout_routes(a, {"resolved", "views"}).as_array()[0].find("id")->as_string(), "v1");
  EXPECT_EQ(at_layout_routes(a, {"source", "views", "v1"}).as_string(), "project");
  // Kept in a named variable because `added` refers into it.
  const json::Value doc = p.stored();
  const json::Value& added = at_layout_routes(doc, {"layout", "views", "add"});
  ASSERT_TRUE(added.is_array());
  ASSERT_EQ(added.as_array().size(), 1u);
  EXPECT_EQ(at_layout_routes(added.as_array()[0], {"id"}).as_string(), "v1");
  const json::Value entry = p.last_entry();
  EXPECT_EQ(json::write(at_layout_routes(entry, {"tool"})), R"("layout_edit")");
  // The log records whether the project has an overlay after the edit, not the overlay itself;
  // clearing it logs false.
  EXPECT_EQ(json::write(at_layout_routes(entry, {"args"})), R"({"overlay":true})");

  // Each refusal is checked for its status and its exact sentence: 409 for an id already taken,
  // 404 for an unknown one, 400 for an operation that is incomplete or missing. In the hideView
  // and removeView pair the first operation is valid, so an unchanged file there shows that a list
  // is applied as a whole or not at all.
  const struct {
    const char* body;
    int status;
    const char* answer;
  } refused[] = {
      {R"({"ops":[{"op":"addView","view":{"id":"tasks","label":"T"}}]})", 409,
       R"({"error":"view 'tasks' already exists in this layout"})"},
      {R"({"ops":[{"op":"removeView","id":"zz"}]})", 404, R"({"error":"no such view 'zz' in this layout"})"},
      {R"({"ops":[{"op":"moveView","id":"v1"}]})", 400, R"({"error":"moveView needs one of before, after or index"})"},
      {R"({"ops":[{"op":"hideView","id":"v1","hidden":true},{"op":"removeView","id":"zz"}]})", 404,
       R"({"error":"no such view 'zz' in this layout"})"},
      {R"({"ops":[]})", 400,
       R"({"error":"ops is empty — accepted ops: addView, removeView, hideView, patchView, moveView, addSection, patchSection, removeSection, addWidget, removeWidget, setWidgetProps, moveWidget, reset"})"},
  };
  for (const auto& c : refused) {
    const std::string before = p.bytes();
    auto x = p.plane.call("PATCH", "/api/projects/p1/layout", c.body);
    EXPECT_EQ(x.status, c.status) << c.body;
    EXPECT_EQ(x.body, c.answer);
    EXPECT_EQ(p.bytes(), before) << "refused: " << c.body;
  }
  // The empty list alone would give 400. The 404 shows that the project is looked up before the
  // operations are examined.
  EXPECT_EQ(p.plane.call("PATCH", "/api/projects/ghost/layout", R"({"ops":[]})").status, 404);
}

TEST(LayoutRoutes, ReplaceWhole) {
  Plane_layout_routes p;
  // Showing github explicitly wins over the rule that hides it without a remote, which applies to
  // this project.
  auto shown = p.plane.call("PUT", "/api/projects/p1/layout", R"({"overlay":{"views":{"hidden":{"github":false}}}})");
  ASSERT_EQ(shown.status, 200) << shown.body;
  const json::Value shown_answer = shown.json();
  EXPECT_EQ(at_layout_routes(*view_layout_routes(shown_answer, "github"), {"hidden"}), json::Value()) << "shown: the flag is left out";
  EXPECT_FALSE(at_layout_routes(shown_answer, {"overlay"}).is_null());

  const std::string before = p.bytes();
  // PUT meets the type's own refusal, which names type 'coding', whereas the same clash through
  // PATCH speaks of "this layout". The status is 409 in both cases.
  auto twice = p.plane.call("PUT", "/api/projects/p1/layout",
                            R"({"overlay":{"views":{"add":[{"id":"tasks","label":"T"}]}}})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, R"({"error":"view 'tasks' already exists in type 'coding' — patch it instead of adding it"})");
  EXPECT_EQ(p.bytes(), before);
  auto bad = p.plane.call("PUT", "/api/projects/p1/layout", R"({"overlay":{"base":"everything"}})");
  // What matters is that an unknown base is refused and nothing is written, so the exact status is
  // left open.
  EXPECT_GE(bad.status, 400);
  EXPECT_EQ(p.bytes(), before);

  // An overlay that adjusts nothing is stored as none: the answer shows null, the layout key has
  // no value in project.json, and the log says false.
  auto cleared = p.plane.call("PUT", "/api/projects/p1/layout", R"({"overlay":{}})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  const json::Value cleared_answer = cleared.json();
  EXPECT_TRUE(at_layout_routes(cleared_answer, {"overlay"}).is_null());
  const json::Value doc = p.stored();
  EXPECT_TRUE(at_layout_routes(doc, {"layout"}).is_null()) << p.bytes();
  const json::Value entry = p.last_entry();
  EXPECT_EQ(json::write(at_layout_routes(entry, {"tool"})), R"("layout_set")");
  EXPECT_EQ(json::write(at_layout_routes(entry, {"args"})), R"({"overlay":false})");

  // A project whose type the workspace does not declare.
  std::string text = p.bytes();
  const auto at_type = text.find(R"("projectType": "coding")");
  ASSERT_NE(at_type, std::string::npos) << text;
  // 23 is the length of the text found: 13 for the quoted key, 2 for the colon and space, 8 for
  // the quoted value. Two spaces pad the shorter name, so the file keeps its length.
  text.replace(at_type, 23, R"("projectType": "gone"  )");
  testing::write_file(p.doc, text);
  for (const char* method : {"GET", "PUT"}) {
    // A PUT body of {} is valid and asks for the overlay to be removed, so the 404 comes from the
    // missing type and not from the body.
    auto none = p.plane.call(method, "/api/projects/p1/layout", method == std::string("PUT") ? "{}" : "");
    EXPECT_EQ(none.status, 404) << method;
    EXPECT_EQ(none.body, R"({"error":"no such project type: gone"})");
  }
  EXPECT_EQ(p.bytes(), text);
}

TEST(LayoutRoutes, ASpaceLaysItsHiddenFlagsOverItsMembers) {
  Plane_layout_routes p;
  // Makes p2 a child of p1. The space below lists p1 as a member and excludes p2, which gives one
  // project inside the space and one outside it.
  ASSERT_EQ(p.plane.call("POST", "/api/projects", R"({"id":"p2","title":"P2"})").status, 200);
  ASSERT_EQ(p.plane.call("PUT", "/api/projects/p2/parent", R"({"parentId":"p1"})").status, 200);
  auto& store = config::store_for(p.plane.root());
  auto w = config::load_workspace(store);
  ASSERT_TRUE(w) << w.error().message;
  auto space = json::parse(
      R"({"id":"sp_layer001","name":"S","members":[{"projectId":"p1","exclude":["p2"]}],"overrides":{"views":{"hidden":{"files":true}}}})");
  ASSERT_TRUE(space);
  // The space is added through the workspace store, so the plane reads it as it would any stored
  // space.
  w->spaces.push_back(*space);
  ASSERT_TRUE(links::save_workspace(store, *w));

  // The baseline without a space. The files view must not be hidden here, or the later check could
  // not tell that the space hid it.
  const auto plain = p.plane.call("GET", "/api/projects/p1/layout");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const json::Value plain_answer = plain.json();
  const json::Value* files = view_layout_routes(plain_answer, "files");
  ASSERT_TRUE(files);
  EXPECT_NE(at_layout_routes(*files, {"hidden"}), json::Value(true));

  // The id is sent with an encoded space on either side, which the route trims; the answer gives
  // the clean id back.
  auto layered = p.plane.call("GET", "/api/projects/p1/layout?space=%20sp_layer001%20");
  ASSERT_EQ(layered.status, 200) << layered.body;
  const json::Value a = layered.json();
  EXPECT_EQ(at_layout_routes(a, {"spaceId"}), json::Value("sp_layer001"));
  EXPECT_EQ(at_layout_routes(*view_layout_routes(a, "files"), {"hidden"}), json::Value(true));
  EXPECT_EQ(at_layout_routes(a, {"source", "views", "files"}), json::Value("space"));
  // The space says nothing about tasks, so its source stays the type's. Being laid under a space
  // does not change the source of every view.
  EXPECT_EQ(at_layout_routes(a, {"source", "views", "tasks"}), json::Value("type"));

  // "all", a space that does not exist and a project the space excludes
  // answer exactly what no space answers.
  for (const char* path : {"/api/projects/p1/layout?space=all", "/api/projects/p1/layout?space=sp_none"}) {
    auto same = p.plane.call("GET", path);
    EXPECT_EQ(same.status, 200) << path;
    EXPECT_EQ(same.body, plain.body) << path;
  }
  EXPECT_EQ(p.plane.call("GET", "/api/projects/p2/layout?space=sp_layer001").body,
            p.plane.call("GET", "/api/projects/p2/layout").body);
  // `space` is the route's record: of another spelling it is passed over;
  // given twice it is refused.
  EXPECT_EQ(p.plane.call("GET", "/api/projects/p1/layout?Space=sp_layer001").body, plain.body);
  auto twice = p.plane.call("GET", "/api/projects/p1/layout?space=sp_layer001&space=sp_layer001");
  EXPECT_EQ(twice.status, 400);
  // Plain text and not an error object, because the query is refused while it is being decoded,
  // before the route's handler runs.
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `space`");
}

TEST(LayoutRoutes, AgentsMayNotLowerAGateByAPresetAndCollectionsWithRecordsStay) {
  Plane_layout_routes p;
  // Two collections of the project's own: "calls" with a human-only value,
  // "notes" without.
  auto declared = project::edit(p.plane.root(), "p1", "test_collections", [](project::Project& pr) -> Result<json::Value> {
    auto specs = json::parse(R"([
      {"id":"calls","label":"Calls","item":"call","fields":[
        {"name":"verdict","type":"enum","values":["open","approved"],"humanOnly":["approved"]}]},
      {"id":"notes","label":"Notes","item":"note","fields":[{"name":"body","type":"text"}]}])");
    if (!specs) return fail("specs");
    for (const json::Value& v : specs->as_array()) {
      auto c = json::from_value<project::CollectionSpec>(v);
      if (!c) return fail(c.error().detail());
      pr.collections.push_back(std::move(*c));
    }
    return json::Value(json::Object{});
  });
  ASSERT_TRUE(declared) << declared.error().message;
  const std::string before = p.bytes();

  // The header marks the caller as a command-line client, which the gate check treats as something
  // other than the window.
  const Headers agent{{"x-rez-client", "cli"}};
  auto refused = p.plane.call_with("POST", "/api/projects/p1/layout/preset", R"({"id":"blank","mode":"replace"})", agent);
  EXPECT_EQ(refused.status, 403) << refused.body;
  // The sentence names calls and its field verdict. Dropping notes lowers no gate, since its field
  // has no human-only values.
  EXPECT_EQ(at_layout_routes(refused.json(), {"error"}).as_string(),
            "applying preset 'blank' is refused: this drops collection 'calls', whose 'verdict' field carries "
            "human-only values — lowering a gate is the human's act (Settings ▸ Collections)");
  // The preset had already been applied to the project in memory when the gate check refused it;
  // the unchanged file shows that this was thrown away.
  EXPECT_EQ(p.bytes(), before);
  // A program in a terminal that claims to be the window is still a tool.
  auto claimed = p.plane.call_with_token("POST", "/api/projects/p1/layout/preset", R"({"id":"blank","mode":"replace"})",
                                         machine_token::terminal_credential(), {{"x-rez-client", "ui"}});
  EXPECT_EQ(claimed.status, 403) << claimed.body;
  EXPECT_EQ(p.bytes(), before);

  // The window may; a collection that holds records is kept.
  testing::write_file(p.plane.root() / "p1" / "records" / "notes.json",
                      R"({"next":1,"records":[{"id":"r1","title":"n1"}]})");
  const Headers window{{"x-rez-client", "ui"}};
  auto applied = p.plane.call_with("POST", "/api/projects/p1/layout/preset", R"({"id":"blank","mode":"replace"})", window);
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Only notes is reported as kept: calls goes although it carries a human-only value, because the
  // window is allowed to drop it.
  EXPECT_EQ(json::write(at_layout_routes(applied.json(), {"collectionsKept"})), R"(["notes"])");
  const json::Value stored = p.stored();
  std::vector<std::string> ids;
  for (const json::Value& c : at_layout_routes(stored, {"collections"}).as_array()) ids.push_back(at_layout_routes(c, {"id"}).as_string());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "notes"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "calls"), ids.end()) << "an empty collection is dropped";
}

TEST(LayoutRoutes, PresetReplaceAndMerge) {
  Plane_layout_routes p;
  // The window's act: the coding family's collections carry human-only
  // values, which only the window may drop.
  const Headers window{{"x-rez-client", "ui"}};
  auto blank = p.plane.call_with("POST", "/api/projects/p1/layout/preset", R"({"id":"blank","mode":"replace"})", window);
  ASSERT_EQ(blank.status, 200) << blank.body;
  const json::Value a = blank.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.as_object()) keys.push_back(k);
  // The three preset keys follow the four of a plain layout answer, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"resolved", "overlay", "source", "presetsAvailable", "collectionsAdded",
                                            "collectionsKept", "processReplaced"}));
  // Replacing detaches the project from its type's views: with base none, the views listed next
  // come from the preset alone.
  EXPECT_EQ(at_layout_routes(a, {"overlay", "base"}).as_string(), "none");
  std::vector<std::string> ids;
  for (const json::Value& v : at_layout_routes(a, {"resolved", "views"}).as_array()) ids.push_back(at_layout_routes(v, {"id"}).as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "tasks", "git", "files", "preview", "agents", "skills", "mcp",
                                           "reference"}));
  EXPECT_EQ(at_layout_routes(a, {"processReplaced"}), json::Value(true));
  const json::Value entry = p.last_entry();
  EXPECT_EQ(json::write(at_layout_routes(entry, {"tool"})), R"("layout_preset")");
  EXPECT_EQ(json::write(at_layout_routes(entry, {"args"})), R"({"preset":"blank","mode":"replace"})");
  const json::Value doc = p.stored();
  EXPECT_EQ(at_layout_routes(doc, {"layout", "base"}).as_string(), "none");

  const std::string before = p.bytes();
  // An unknown preset is refused before the project is edited, so the file compared below is
  // unchanged.
  auto nope = p.plane.call("POST", "/api/projects/p1/layout/preset", R"({"id":"nope","mode":"merge"})");
  EXPECT_EQ(nope.status, 404);
  // rfind with position 0 returns 0 only when the body starts with this text. The rest of the list
  // is left open, so presets added after these two do not break the test.
  EXPECT_EQ(nope.body.rfind(R"({"error":"no such layout preset 'nope' — available: coding, coding-full)", 0), 0u)
      << nope.body;
  auto mode = p.plane.call("POST", "/api/projects/p1/layout/preset", R"({"id":"blank","mode":"both"})");
  EXPECT_GE(mode.status, 400);
  EXPECT_EQ(p.bytes(), before);

  // Merging the same preset again adds nothing.
  auto merged = p.plane.call("POST", "/api/projects/p1/layout/preset", R"({"id":"blank","mode":"merge"})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(json::write(at_layout_routes(merged.json(), {"collectionsAdded"})), "[]");
  // Replacing reported true for the process; merging leaves the project's own in place.
  EXPECT_EQ(at_layout_routes(merged.json(), {"processReplaced"}), json::Value(false));
}

TEST(LayoutRoutes, SaveAProjectsLayoutAsAPreset) {
  Plane_layout_routes p;
  const fs::path presets = p.plane.root() / "my-presets.json";
  // Points the presets file into the plane's folder, so saving does not write to the presets of
  // whoever runs the tests.
  rez::env::set_process("REZ_LAYOUT_PRESETS", presets.c_str());
  ASSERT_EQ(p.plane.call("PATCH", "/api/projects/p1/layout",
                         R"({"ops":[{"op":"addView","view":{"id":"v1","label":"V"}}]})")
                .status,
            200);
  auto saved = p.plane.call("POST", "/api/layout-presets", R"({"id":"mine","label":"Mine","fromProject":"p1"})");
  // Cleared before the next ASSERT, which would leave the test at once with the variable still
  // set.
  rez::env::unset_process("REZ_LAYOUT_PRESETS");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json::Value a = saved.json();
  EXPECT_EQ(at_layout_routes(a, {"path"}).as_string(), presets.string());
  // v1 exists only in the project's overlay. Finding it among the preset's views shows that the
  // resolved layout was saved and not the bare type.
  bool has_v1 = false;
  for (const json::Value& v : at_layout_routes(a, {"preset", "views"}).as_array()) has_v1 |= at_layout_routes(v, {"id"}).as_string() == "v1";
  EXPECT_TRUE(has_v1);
  EXPECT_TRUE(fs::is_regular_file(presets));
  // The project is loaded before anything is saved, so this call ends with 404 and never gets as
  // far as the presets file.
  auto ghost = p.plane.call("POST", "/api/layout-presets", R"({"id":"x","label":"X","fromProject":"ghost"})");
  EXPECT_EQ(ghost.status, 404) << ghost.body;
}

// Ten clients each adding their own view at once, with a reader parsing
// project.json all along.
TEST(LayoutRoutes, ConcurrentEditsLoseNoView) {
  Plane_layout_routes p;
  // Both values are shared between threads, so they are atomic: `done` stops the reader, and
  // `unreadable` counts the times it found text that does not parse.
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      // Reads the file directly and not through the plane, so a half-written project.json would
      // show up as text that does not parse.
      const std::string text = testing::read_file(p.doc);
      if (!json::parse(text)) ++unreadable;
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  // i is captured by value because the loop goes on changing it while the threads run. Failures
  // are counted and checked after the joins.
  for (int i = 0; i < 10; ++i)
    clients.emplace_back([&, i] {
      const std::string id = "c" + std::to_string(i);
      auto r = p.plane.call("PATCH", "/api/projects/p1/layout",
                            R"({"ops":[{"op":"addView","view":{"id":")" + id + R"(","label":"C"}}]})");
      if (r.status != 200) ++failed;
    });
  // The clients are joined before `done` is set, so the reader keeps running until the last write
  // is over.
  for (auto& t : clients) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unreadable, 0);
  auto a = p.plane.call("GET", "/api/projects/p1/layout").json();
  // Ten answers of 200 would not be enough: two edits that start from the same overlay could both
  // succeed while the later one overwrites the earlier. Each id therefore has to be present in the
  // final layout.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(view_layout_routes(a, "c" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace rez

// The application scan's write-back into a project's feature tree, through
// the record store of the control plane in this process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <variant>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/feature_scan/write_back.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/graph_off.hpp"
#include "planning/features/tree.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"
#include "project/project/record_test_json.hpp"
#include "project/project_store/project.hpp"
#include "service/bus/bus.hpp"

namespace rez::features_scan {
namespace {

namespace fs = std::filesystem;

using project::testing_json::at;
using project::testing_json::text;

class WriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    rez::env::set_process("REZ_STORE_IDS", "counter");
    plane = std::make_unique<control_plane::InProcess>();
    auto made = plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  void TearDown() override {
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::unset_process("REZ_STORE_IDS");
  }
  TreeWrite write(const std::vector<PlannedNode>& plan) const { return write_planned(plane->root(), "p1", plan); }
  json::Value record(const std::string& id) const {
    auto a = plane->call("GET", "/api/projects/p1/c/features/" + id);
    EXPECT_EQ(a.status, 200u) << a.body;
    return at(a.json(), {"record"});
  }
  std::size_t count() const {
    return at(plane->call("GET", "/api/projects/p1/c/features").json(), {"records"}).as_array().size();
  }
  void patch(const std::string& id, const std::string& body) const {
    auto a = plane->call("PATCH", "/api/projects/p1/c/features/" + id, body);
    ASSERT_EQ(a.status, 200u) << a.body;
  }
  std::unique_ptr<control_plane::InProcess> plane;
};

std::vector<PlannedNode> plan_with(bool with_capability) {
  std::vector<PlannedNode> plan = {
      {"", "ua:product", "Shop", "The feature set of Shop, from its code.", std::nullopt, "product", {}},
      {"m:area", "ua:area:billing", "Billing", "Money in.", "ua:product", "area", {}},
      {"m:feature", "ua:feature:billing/invoices", "Invoices", "Bills sent.", "ua:area:billing", "feature",
       {"src/jobs/send.ts", "src/Pages/List.ts", "db/migrations/001.sql"}}};
  if (with_capability)
    plan.push_back({"m:cap", "ua:capability:billing/invoices/pdf", "PDF", "A printable bill.", "ua:feature:billing/invoices",
                    "capability", {}});
  return plan;
}

// The member at a dotted path, or null.
json::Value at_path(const json::Value& v, std::string_view path) {
  const json::Value* p = &v;
  while (p) {
    const std::size_t dot = path.find('.');
    p = p->is_object() ? p->find(path.substr(0, dot)) : nullptr;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return p ? *p : json::Value();
}

// Every file under a folder: its bytes and when it was last written.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;
// The project's files but its knowledge graph's: the index job its creation
// started writes `kg/` on its own time.
Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path() == dir / "kg") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[fs::relative(it->path(), dir).string()] = {testing::read_file(it->path()), it->last_write_time()};
  }
  return out;
}
std::string changed_files(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [name, was] : before)
    if (!after.contains(name) || after.at(name) != was) out += name + " ";
  for (const auto& [name, now] : after)
    if (!before.contains(name)) out += name + " ";
  return out;
}

// The project had no "features" declaration: the write-back declares it and
// creates the plan in order under its new parents.
TEST_F(WriteBack, CreatesThePlanInOrder) {
  auto declares = [&] {
    auto p = project::get(plane->root(), "p1");
    EXPECT_TRUE(p);
    return p && std::any_of(p->collections.begin(), p->collections.end(),
                            [](const project::CollectionSpec& c) { return c.id == "features"; });
  };
  ASSERT_FALSE(declares());
  const auto first = write(plan_with(true));
  EXPECT_TRUE(declares());
  ASSERT_EQ(first.created.size(), 4u) << json::write(first.json());
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.links.size(), 3u);
  const json::Value feature = record(first.created[2]);
  EXPECT_EQ(text(at(feature, {"fields", "parent"})), first.created[1]);
  EXPECT_EQ(at(feature, {"fields", "confidence"}), json::Value(0.7));
  EXPECT_EQ(json::write(at(feature, {"fields", "parts"})),
            R"({"data":[{"ref":"db/migrations/001.sql"}],"frontend":[{"ref":"src/Pages/List.ts"}],"jobs":[{"ref":"src/jobs/send.ts"}]})");
}

// An area whose record cannot be made is named under errors by its key; its
// features are made all the same, under no parent.
TEST_F(WriteBack, AFailedParentLeavesItsChildrenAtTheTop) {
  auto plan = plan_with(false);
  plan[1].title = "  ";
  const auto w = write(plan);
  ASSERT_EQ(w.errors.size(), 1u) << json::write(w.json());
  EXPECT_EQ(w.errors[0].rfind("ua:area:billing: title is required", 0), 0u) << w.errors[0];
  ASSERT_EQ(w.created.size(), 2u) << json::write(w.json());
  EXPECT_TRUE(at(record(w.created[1]), {"fields", "parent"}).is_null());
  EXPECT_EQ(w.links.count("m:area"), 0u);
  EXPECT_EQ(w.links.at("m:feature"), w.created[1]);
}

// A second run with the same answer writes nothing at all: no record file,
// project document or changelog is touched and no change is announced. The
// answer holds what the collection stores in another form (a title with
// spaces around it, a file named twice), which must not read as a change.
TEST_F(WriteBack, AnUnchangedRescanWritesNothing) {
  auto plan = plan_with(true);
  plan[1].title = " Billing  ";
  plan[2].files.push_back("src/jobs/send.ts");
  const auto first = write(plan);
  ASSERT_EQ(first.created.size(), 4u) << json::write(first.json());
  EXPECT_EQ(json::write(at(record(first.created[2]), {"fields", "parts", "jobs"})), R"([{"ref":"src/jobs/send.ts"}])");

  const fs::path folder = plane->root() / "p1";
  const Snapshot before = snapshot(folder);
  ASSERT_TRUE(before.contains("records/features.json"));
  const std::uint64_t cursor = bus::head();
  const auto second = write(plan);
  EXPECT_EQ(json::write(second.json()),
            R"({"created":[],"updated":[],"retired":[],"kept":[],"joined":[],"errors":[],"skipped":null})");
  EXPECT_EQ(second.links, first.links);
  EXPECT_EQ(changed_files(before, snapshot(folder)), "");
  const auto since = bus::events_since(cursor, 10000);
  ASSERT_TRUE(std::holds_alternative<std::vector<bus::ChangeNotice>>(since));
  for (const auto& e : std::get<std::vector<bus::ChangeNotice>>(since))
    EXPECT_NE(e.project, std::optional<std::string>("p1")) << json::write(bus::event_json(e));
}

// A record the scan made gets back what the answer says, one difference at a
// time, and only that record is written; a locked record or a person's is
// left as it is.
TEST_F(WriteBack, PatchesOnlyWhatDiffers) {
  const auto first = write(plan_with(true));
  ASSERT_EQ(first.created.size(), 4u) << json::write(first.json());
  const std::string product = first.created[0], area = first.created[1], feature = first.created[2],
                    cap = first.created[3];
  struct Case {
    const char* what;
    std::string id;
    std::string change;  // PATCH body
    std::string path;  // dotted
    std::string want;  // the value after the rescan, as text
    bool kept;
    std::string undo;  // PATCH body that hands the record back to the scan
  } cases[] = {
      {"title", area, R"({"title":"Payments","fields":{"source":"scan"}})", "title", "Billing", false, ""},
      {"summary", feature, R"({"fields":{"summary":"Other.","source":"scan"}})", "fields.summary", "Bills sent.", false, ""},
      {"parts", feature, R"({"fields":{"parts":{"backend":["src/other.ts"]},"source":"scan"}})", "fields.parts.backend", "null", false, ""},
      {"parent", feature, R"({"fields":{"parent":")" + product + R"(","source":"scan"}})", "fields.parent", area, false, ""},
      {"retired by hand", cap, R"({"fields":{"status":"retired","source":"scan"}})", "fields.status", "done", false, ""},
      {"locked", feature, R"({"fields":{"summary":"Mine.","locked":true,"source":"scan"}})", "fields.summary", "Mine.", true,
       R"({"fields":{"locked":false,"source":"scan"}})"},
      {"a person's", area, R"({"title":"Payments","fields":{"source":"person"}})", "title", "Payments", true,
       R"({"fields":{"source":"scan","locked":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    patch(c.id, c.change);
    const json::Value other_before = record(c.id == area ? feature : area);
    const auto w = write(plan_with(true));
    EXPECT_EQ(c.kept ? w.kept : w.updated, std::vector<std::string>{c.id}) << json::write(w.json());
    EXPECT_TRUE((c.kept ? w.updated : w.kept).empty()) << json::write(w.json());
    EXPECT_TRUE(w.errors.empty() && w.created.empty() && w.retired.empty()) << json::write(w.json());
    const json::Value got = record(c.id);
    EXPECT_EQ(text(at_path(got, c.path)), c.want);
    EXPECT_EQ(record(c.id == area ? feature : area), other_before);
    if (!c.undo.empty()) {
      patch(c.id, c.undo);
      const auto back = write(plan_with(true));
      EXPECT_EQ(back.updated, std::vector<std::string>{c.id}) << json::write(back.json());
    }
  }
  EXPECT_TRUE(write(plan_with(true)).updated.empty());
}

// A capability the answer drops is retired; named again it is the same
// record, done once more.
TEST_F(WriteBack, RetiresWhatTheAnswerDropsAndRevivesItLater) {
  const auto first = write(plan_with(true));
  ASSERT_EQ(first.created.size(), 4u) << json::write(first.json());
  const std::string cap = first.created[3];
  const auto dropped = write(plan_with(false));
  EXPECT_EQ(dropped.retired, std::vector<std::string>{cap}) << json::write(dropped.json());
  EXPECT_EQ(text(at(record(cap), {"fields", "status"})), "retired");
  const auto back = write(plan_with(true));
  EXPECT_EQ(back.updated, std::vector<std::string>{cap}) << json::write(back.json());
  EXPECT_TRUE(back.created.empty());
  EXPECT_EQ(text(at(record(cap), {"fields", "status"})), "done");
}

// Any record of the same kind and title (case and spacing aside) that is not
// retired stands for the planned node, whatever key it holds or whoever made
// it: no second record, nothing written to it, again on the next run. A
// retired one does not.
TEST_F(WriteBack, AdoptsARecordOfTheSameKindAndTitle) {
  struct Case {
    const char* what;
    std::string fields;  // besides kind and parent
    bool joined;
  } cases[] = {
      {"no key", R"("source":"person")", true},
      {"a person's key", R"("key":"mine")", true},
      {"a feature scan's key", R"("key":"route:/pdf","source":"scan")", true},
      {"an earlier answer's key", R"("key":"ua:capability:billing/invoices/pdf-export","source":"scan")", true},
      {"retired", R"("key":"old","status":"retired","source":"scan")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plane.reset();
    plane = std::make_unique<control_plane::InProcess>();
    ASSERT_EQ(plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
    const auto seed = write(plan_with(false));
    ASSERT_EQ(seed.created.size(), 3u) << json::write(seed.json());
    auto made = plane->call("POST", "/api/projects/p1/c/features",
                            R"({"title":"  pdf ","fields":{"kind":"capability","parent":")" + seed.created[2] + R"(",)" +
                                c.fields + "}}");
    ASSERT_EQ(made.status, 200u) << made.body;
    const json::Value mine = at(made.json(), {"record"});
    const std::string id = text(at(mine, {"id"}));
    for (int run = 0; run < 2; ++run) {
      const auto w = write(plan_with(true));
      EXPECT_TRUE(w.errors.empty() && w.retired.empty() && w.updated.empty()) << json::write(w.json());
      if (c.joined) {
        EXPECT_EQ(w.joined, std::vector<std::string>{id}) << json::write(w.json());
        EXPECT_TRUE(w.created.empty());
        EXPECT_EQ(w.links.at("m:cap"), id);
      } else {
        EXPECT_TRUE(w.joined.empty()) << json::write(w.json());
        EXPECT_EQ(w.created.size(), run == 0 ? 1u : 0u) << json::write(w.json());
        EXPECT_NE(w.links.at("m:cap"), id);
      }
    }
    EXPECT_EQ(count(), c.joined ? 4u : 5u);
    EXPECT_EQ(record(id), mine);
  }
}

// Nothing is written, not even the collection's declaration, while the
// project's graph is off: its own switch decides first, then its project
// type's in the workspace; a project's own "on" writes under a type that is
// off.
TEST_F(WriteBack, NothingIsWrittenWhileTheGraphIsOff) {
  auto& store = config::store_for(plane->root());
  auto workspace = config::load_workspace(store);
  ASSERT_TRUE(workspace) << workspace.error().message;
  auto p = project::get(plane->root(), "p1");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->meta.project_type);
  const std::string type_id = *p->meta.project_type;
  auto type = std::find_if(workspace->project_types.begin(), workspace->project_types.end(),
                           [&](const config::ProjectType& t) { return t.id == type_id; });
  if (type == workspace->project_types.end()) {
    workspace->project_types.push_back(config::ProjectType{.id = type_id, .label = "General"});
    type = std::prev(workspace->project_types.end());
  }
  type->graph_enabled = false;
  const std::string label = type->label.empty() ? type->id : type->label;
  ASSERT_TRUE(links::save_workspace(store, *workspace));

  auto off = [](const std::string& where) {
    return "the graph is off for this project (graph.enabled is false: " + where +
           "). Turn it on in Settings, or in the workspace's settings, and run it again; nothing was changed.";
  };
  struct Case {
    const char* what;
    std::optional<bool> own;
    std::optional<std::string> skipped;
  } cases[] = {
      {"its own switch off", false, off("This project")},
      {"its type's switch off", std::nullopt, off("Project type \u201c" + label + "\u201d")},
      {"its own switch on under a type that is off", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p = project::get(plane->root(), "p1");
    ASSERT_TRUE(p);
    p->meta.graph_enabled = c.own;
    ASSERT_TRUE(project::save(plane->root(), *p));
    const std::string document = testing::read_file(plane->root() / "p1/project.json");
    const auto w = write(plan_with(true));
    EXPECT_EQ(w.skipped, c.skipped);
    if (c.skipped) {
      EXPECT_EQ(json::write(w.json()), R"({"created":[],"updated":[],"retired":[],"kept":[],"joined":[],"errors":[],"skipped":)" +
                                            json::write(json::Value(*c.skipped)) + "}");
      EXPECT_TRUE(w.links.empty());
      EXPECT_EQ(testing::read_file(plane->root() / "p1/project.json"), document);
      EXPECT_FALSE(fs::exists(plane->root() / "p1/records/features.json"));
    } else {
      EXPECT_EQ(w.created.size(), 4u) << json::write(w.json());
    }
  }
}

// The selected space the project belongs to decides before the project: its
// own switch, else its type's; a space that is not selected has no say.
TEST_F(WriteBack, TheSelectedSpaceSwitchesTheGraph) {
  auto& store = config::store_for(plane->root());
  auto p = project::get(plane->root(), "p1");
  ASSERT_TRUE(p);
  p->meta.graph_enabled = true;
  ASSERT_TRUE(project::save(plane->root(), *p));
  auto off = [](const std::string& where) {
    return "the graph is off for this project (graph.enabled is false: " + where +
           "). Turn it on in Settings, or in the workspace's settings, and run it again; nothing was changed.";
  };
  struct Case {
    const char* what;
    const char* space_overrides;
    const char* type_overrides;
    const char* selected;
    std::optional<std::string> skipped;
  } cases[] = {
      {"the space off", R"({"graphEnabled":false})", "{}", "sp_a1b2c3d4", off("This workspace")},
      {"its type off", "{}", R"({"graphEnabled":false})", "sp_a1b2c3d4", off("Workspace type \u201cTeam\u201d")},
      {"the space on over a type that is off", R"({"graphEnabled":true})", R"({"graphEnabled":false})", "sp_a1b2c3d4",
       std::nullopt},
      {"another space selected", R"({"graphEnabled":false})", "{}", "all", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto workspace = config::load_workspace(store);
    ASSERT_TRUE(workspace) << workspace.error().message;
    workspace->spaces = {json::parse(std::string(R"({"id":"sp_a1b2c3d4","name":"W","typeId":"st_a1b2c3d4","members":[{"projectId":"p1"}],"overrides":)") +
                                     c.space_overrides + "}")
                             .value()};
    workspace->space_types = {
        json::parse(std::string(R"({"id":"st_a1b2c3d4","name":"Team","overrides":)") + c.type_overrides + "}").value()};
    workspace->ui = workspace->ui.value_or(config::UiSettings{});
    workspace->ui->selected_space_id = c.selected;
    auto saved = links::save_workspace(store, *workspace);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(features::graph_off_reason(plane->root(), "p1"), c.skipped);
    EXPECT_EQ(write(plan_with(true)).skipped, c.skipped);
  }
}

// A project that is not there is an error, not a reason for nothing.
TEST_F(WriteBack, NoSuchProject) {
  const auto missing = write_planned(plane->root(), "zz", plan_with(true));
  EXPECT_EQ(missing.errors, std::vector<std::string>{"no such project: zz"});
  EXPECT_EQ(missing.skipped, std::nullopt);
}

// A collection that cannot be loaded is the one error, and the file is left
// as it stands.
TEST_F(WriteBack, ACollectionThatDoesNotLoadIsAnError) {
  const fs::path file = plane->root() / "p1/records/features.json";
  testing::write_file(file, R"({"records":5})");
  const auto loader = features::load_records(plane->root(), "p1");
  ASSERT_FALSE(loader);
  const auto w = write(plan_with(true));
  EXPECT_EQ(w.errors, std::vector<std::string>{loader.error().message}) << json::write(w.json());
  EXPECT_NE(w.errors.at(0).find("records must be an array"), std::string::npos) << w.errors.at(0);
  EXPECT_EQ(w.skipped, std::nullopt);
  EXPECT_TRUE(w.created.empty() && w.updated.empty() && w.links.empty());
  EXPECT_EQ(testing::read_file(file), R"({"records":5})");
}

}  // namespace
}  // namespace rez::features_scan

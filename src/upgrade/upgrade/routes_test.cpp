// The upgrade and export routes through the real control plane, and the
// rezdev commands over the folders they leave.
#include <gtest/gtest.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::control_plane::InProcess;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// The text must be valid JSON, since the result is used without a check.
json::Value parse_routes(std::string_view text) { return *json::parse(text); }

// Writes an older project with two tasks and a change log. The values "next" 3 and "migrated"
// belong to no single task and are looked for again after the export.
void make_v1_routes(const fs::path& root, const std::string& id) {
  write_file(root / id / "project.json",
             R"({"meta":{"id":")" + id + R"(","title":"P1","domain":"coding"}})");
  write_file(root / id / "tasks.json", R"({"tasks":[
    {"id":"task_001","title":"One","status":"todo","createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z"},
    {"id":"task_002","title":"Two","status":"done","createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z"}],
    "next":3,"migrated":["b1"]})");
  // The third log line is valid JSON but not an object, and it does not come back in the exported
  // log.
  write_file(root / id / "changelog.jsonl",
             "{\"seq\":0,\"ts\":\"2026-01-05T10:00:00Z\",\"tool\":\"a\"}\n"
             "{\"seq\":1,\"ts\":\"2026-01-05T11:00:00Z\",\"tool\":\"b\"}\n[1]\n");
}

// Each task file's text without its clock stamp.
std::map<std::string, std::string> task_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder / "tasks")) {
    std::string text = read_file(e.path()), kept;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      // The slice includes its line feed and none is added to a last line without one: "a\nb"
      // gives "a\n" and then "b". A missing final line feed therefore shows up as a difference.
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
      if (!line.starts_with("hlc:")) kept += line;
      at = end == std::string::npos ? text.size() : end + 1;
    }
    out[e.path().filename().string()] = kept;
  }
  return out;
}

}  // namespace

// Follows one project from the older layout to the split one, back through the export, and forward
// again with the command-line tool. The steps build on each other: the export needs the upgraded
// p1, and the last upgrade needs the exported copy.
TEST(StoreRoutes, UpgradeThenExportBackThenUpgradeTheExportAgain) {
  InProcess plane;
  const fs::path root = plane.root();
  make_v1_routes(root, "p1");
  // The upgrades below name only p1, so p3 keeps its older layout and the export has a project to
  // skip.
  write_file(root / "p3/project.json", R"({"meta":{"id":"p3","title":"P3","domain":"coding"}})");
  write_file(root / "p3/tasks.json", "{");
  write_file(root / "workspace.json", R"({"spaces":[{"id":"s"}],"brand":"b"})");
  write_file(root / "memory/a.md", "a");

  auto dry = plane.call("POST", "/api/store/upgrade", R"({"dryRun":true,"projects":["p1"],"workspace":false})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.json().find("projects")->as_array().at(0).find("outcome")->as_string(), "would-upgrade");
  EXPECT_TRUE(dry.json().find("workspace")->is_null());
  // No backup folder may appear, as a dry run must leave the projects as they are.
  EXPECT_FALSE(fs::exists(root / ".rez/v1-backup"));

  // The body leaves out "workspace", so its default of true applies and the workspace is upgraded
  // along with p1.
  auto up = plane.call("POST", "/api/store/upgrade", R"({"projects":["p1"]})");
  ASSERT_EQ(up.status, 200) << up.body;
  const auto report = up.json();
  EXPECT_EQ(report.find("projects")->as_array().at(0).find("outcome")->as_string(), "upgraded");
  EXPECT_EQ(*report.find("workspace"), parse_routes(R"({"outcome":"upgraded","moved":["workspace.json","memory/"],"notes":[]})"));
  EXPECT_TRUE(report.find("restartRecommended")->as_bool());
  // The single workspace document is split here: "brand" goes to the local file, and the export
  // below has to join it with "spaces" again.
  EXPECT_EQ(parse_routes(read_file(root / "workspace.local.json")), parse_routes(R"({"brand":"b"})"));
  EXPECT_EQ(read_file(root / "workspace/memory/a.md"), "a");

  auto bad = plane.call("POST", "/api/store/upgrade", R"({"dryRun":"yes"})");
  // Any status from 400 to 499 will do, as the integer division turns each of them into 4.
  EXPECT_EQ(bad.status / 100, 4) << bad.body;

  rez::testing::TempDir out;
  auto ex = plane.call("POST", "/api/store/export-v1", json::write(json::Value(json::Object{{"to", (out.path() / "out").string()}})));
  ASSERT_EQ(ex.status, 200) << ex.body;
  const auto answer = ex.json();
  EXPECT_EQ(*answer.find("projects"), parse_routes(R"(["p1"])"));
  EXPECT_EQ(*answer.find("skipped"), parse_routes(R"j(["p3 (layout v1 already: copy its folder as it is)"])j"));
  EXPECT_TRUE(answer.find("workspace")->as_bool());
  const fs::path p1 = out.path() / "out/p1";
  const auto tasks = parse_routes(read_file(p1 / "tasks.json"));
  EXPECT_EQ(*tasks.find("next"), json::Value(3));
  EXPECT_EQ(*tasks.find("migrated"), parse_routes(R"(["b1"])"));
  EXPECT_EQ(tasks.find("tasks")->as_array().size(), 2u);
  // Both halves are back in one document, and the lists that the original did not have are written
  // out empty.
  EXPECT_EQ(parse_routes(read_file(out.path() / "out/workspace.json")), parse_routes(R"({"brand":"b","projectGroups":[],"projectTypes":[],"spaces":[{"id":"s"}],"spaceTypes":[],"spaceTemplates":[]})"));
  EXPECT_EQ(read_file(out.path() / "out/memory/a.md"), "a");
  const std::string log = read_file(p1 / "changelog.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  // The export fills in fields that the original entry lacked: null for args and cwd, and
  // "unknown" for the actor.
  EXPECT_EQ(parse_routes(log.substr(0, log.find('\n'))),
            parse_routes(R"({"seq":0,"ts":"2026-01-05T10:00:00Z","tool":"a","args":null,"cwd":null,"actor":"unknown"})"));

  // The exported project upgrades again into the same task files.
  rez::testing::TempDir again;
  // Copied into a root of its own, so the command finds p1 there as an ordinary older project. The
  // command names no project, and p1 is upgraded all the same.
  fs::copy(p1, again.path() / "p1", fs::copy_options::recursive);
  auto ran = rez::testing::rezdev("upgrade run " + again.path().string());
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(parse_routes(ran.out).find("projects")->as_array().at(0).find("outcome")->as_string(), "upgraded") << ran.out;
  // The two upgrades ran at different times, so the files are compared without their clock stamps.
  EXPECT_EQ(task_files(again.path() / "p1"), task_files(root / "p1"));

  struct Refused {
    std::string to;
    std::string error;
  };
  write_file(out.path() / "full/x", "x");
  // Makes a path that looks as if it were outside the projects folder: link/x under the output
  // folder is really root/x. Comparing the paths as given would let it through, so this case needs
  // the links resolved.
  fs::create_directory_symlink(root, out.path() / "link");
  for (const auto& r : std::vector<Refused>{
           {(root / "x").string(), "the export folder is inside the projects folder; choose another place"},
           {(out.path() / "link/x").string(), "the export folder is inside the projects folder; choose another place"},
           {(out.path() / "full").string(),
            (out.path() / "full").string() + " is not empty; the downgrade export writes into a new folder"}}) {
    auto a = plane.call("POST", "/api/store/export-v1", json::write(json::Value(json::Object{{"to", r.to}})));
    // These sentences name nothing missing, so the status is 400 and not 404.
    EXPECT_EQ(a.status, 400) << r.to;
    EXPECT_EQ(a.json(), json::Value(json::Object{{"error", r.error}})) << a.body;
  }
  // Two of the refused targets lead to this folder, and neither may have created it before being
  // turned down.
  EXPECT_FALSE(fs::exists(root / "x"));
}

// Routes over a projects root, or over a project's task files, that cannot
// be read: through the real control plane in this process, each answers the
// read's own error with its route's code for a store failure, never 404 "no
// such project" nor an empty list; a project that is really not there is
// still 404.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "project/project/record_test_json.hpp"
#include "store/handle/handle.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using Plane_lookup = control_plane::InProcess;
using project::testing_json::at;
using project::testing_json::text;

// The sentence of an error answer: {"error": text} or {"error": {"message"}}.
std::string error_sentence(const json::Value& answer) {
  const json::Value* e = answer.is_object() ? answer.as_object().find("error") : nullptr;
  if (!e) return {};
  if (e->is_string()) return e->as_string();
  if (const json::Value* m = e->is_object() ? e->as_object().find("message") : nullptr; m && m->is_string())
    return m->as_string();
  return {};
}

// Each route's answer over a projects root that is a regular file, and over
// a root folder without the project (an error of nullptr: an answer
// without an error).
struct RouteCase {
  const char* target;
  unsigned broken_status;
  unsigned missing_status;
  const char* missing_error;
};

constexpr RouteCase kRoutes[] = {
    {"/api/projects/p1", 400, 404, "no such project: p1"},
    {"/api/projects/p1/tasks", 400, 404, "no such project: p1"},
    {"/api/projects/p1/tasks/states", 400, 404, "no such project: p1"},
    {"/api/projects/p1/planning", 400, 404, "no such project: p1"},
    {"/api/projects/p1/overview", 400, 404, "no such project: p1"},
    {"/api/projects/p1/features", 400, 404, "no such project: p1"},
    {"/api/projects/p1/items/t1/thread", 400, 404, "no such project: p1"},
    {"/api/projects/p1/loops", 400, 404, "no such project: p1"},
    {"/api/projects/p1/c/features", 400, 404, "no such project: p1"},
    // The work-record routes answer a project they cannot load 404
    // `unknown_project` with the loader's own sentence, and a listing of
    // every project that fails 500 `internal`.
    {"/api/work-records/w1?projectId=p1", 404, 404, "no such project: p1"},
    {"/api/work-records", 500, 200, nullptr},
    {"/api/loops", 400, 200, nullptr},
};

TEST(ProjectLookup, ARootThatIsAFileIsAnErrorAndAMissingProjectIs404) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "not a folder");
  fs::create_directories(dir / "empty");
  const Plane_lookup broken(dir / "file");
  const Plane_lookup empty(dir / "empty");
  for (const auto& c : kRoutes) {
    auto a = broken.call("GET", c.target);
    EXPECT_EQ(a.status, c.broken_status) << c.target << ": " << a.body;
    EXPECT_EQ(error_sentence(a.json()), "Not a directory") << c.target << ": " << a.body;
    auto m = empty.call("GET", c.target);
    EXPECT_EQ(m.status, c.missing_status) << c.target << ": " << m.body;
    if (c.missing_error) {
      EXPECT_EQ(error_sentence(m.json()), c.missing_error) << c.target << ": " << m.body;
    }
  }
}

// A project whose task list cannot be read (the folder store's tasks folder
// is a file; the plain tasks.json is a folder) answers that read's error on
// every task read, not an empty list; its neighbour, whose task files read,
// lists its task.
struct FormatCase {
  const char* format;   // REZ_STORE_FORMAT: 2 the folder store, 1 the plain file
  const char* blocked;  // what is put in place of the task files, a file or a folder
  bool blocked_is_file;
};

TEST(ProjectLookup, ATaskListThatCannotBeReadIsAnErrorNotAnEmptyList) {
  // Each task read, and what p1's answer shows of its task (nullptr: its id).
  const std::pair<const char*, const char*> kTaskReads[] = {
      {"/tasks", nullptr}, {"/tasks/states", nullptr}, {"/planning", R"("tasks":{"todo":1,)"},
      {"/overview?scope=self", nullptr}};
  for (const FormatCase& c : {FormatCase{"2", "tasks", true}, FormatCase{"1", "tasks.json", false}}) {
    rez::env::set_process("REZ_STORE_FORMAT", c.format);
    {
      const Plane_lookup plane;
      for (const char* id : {"p1", "p2"}) {
        auto made = plane.call("POST", "/api/projects",
                               std::string(R"({"id":")") + id + R"(","title":"P","typeId":"general"})");
        ASSERT_EQ(made.status, 200u) << c.format << ": " << made.body;
      }
      auto task = plane.call("POST", "/api/projects/p1/c/tasks", R"({"title":"One"})");
      ASSERT_EQ(task.status, 200u) << c.format << ": " << task.body;
      ASSERT_TRUE(at(task.json(), {"record", "id"}).is_string()) << task.body;
      const std::string task_id = text(at(task.json(), {"record", "id"}));
      // p2's task files are put out of reach, and its store opened afresh
      // (as by the next start) so that what it held in memory goes.
      const fs::path blocked = plane.root() / "p2" / c.blocked;
      std::error_code ec;
      fs::remove_all(blocked, ec);
      if (c.blocked_is_file)
        testing::write_file(blocked, "not a folder");
      else
        fs::create_directories(blocked);
      if (auto registry = store::open_cached(plane.root())) store::forget_project(*registry, "p2");
      for (const auto& [read, shown] : kTaskReads) {
        auto ok = plane.call("GET", std::string("/api/projects/p1") + read);
        EXPECT_EQ(ok.status, 200u) << c.format << " p1" << read << ": " << ok.body;
        EXPECT_NE(ok.body.find(shown ? shown : task_id), std::string::npos)
            << c.format << " p1" << read << ": " << ok.body;
        auto a = plane.call("GET", std::string("/api/projects/p2") + read);
        EXPECT_EQ(a.status, 400u) << c.format << " p2" << read << ": " << a.body;
        const std::string text = error_sentence(a.json());
        EXPECT_NE(text.find(blocked.string()), std::string::npos) << c.format << " p2" << read << ": " << a.body;
        EXPECT_NE(text.find(c.blocked_is_file ? "Not a directory" : "Is a directory"), std::string::npos)
            << c.format << " p2" << read << ": " << a.body;
      }
    }
    rez::env::unset_process("REZ_STORE_FORMAT");
  }
}

}  // namespace
}  // namespace rez

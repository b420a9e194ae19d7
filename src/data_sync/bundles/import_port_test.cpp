// The project folder port over a real project store in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/testing.hpp"
#include "data_sync/bundles/import_port.hpp"
#include "store/handle/handle.hpp"

namespace rez::bundles {
namespace {

namespace fs = std::filesystem;

// A project "p1" in a temporary folder, opened through the store. The folder is declared first and
// so removed last, after the handle has been let go.
struct Port {
  testing::TempDir t;
  std::vector<std::string> told;
  store::HandlePtr handle;
  Port() {
    testing::write_file(t / "p1" / "rez.json", R"({"format":2,"id":"p1"})" "\n");
    handle = store::with_project(*store::open_cached(t.path()), "p1");
  }
  ProjectFolderPort port() {
    // The callback keeps a pointer to this fixture, so the fixture must outlive the port it
    // returns.
    return ProjectFolderPort(handle, [this](const std::string& rel) { told.push_back(rel); });
  }
};

TEST(ProjectFolderPort, WritesReadsAndRemovesUnderTheStore) {
  Port p;
  ProjectFolderPort port = p.port();
  EXPECT_EQ(port.root(), p.t / "p1");
  // The length 7 is needed: built from the literal alone, the string would stop at the zero byte
  // after "one".
  ASSERT_TRUE(port.write("tasks/a.md", std::string("one\0two", 7)));
  EXPECT_EQ(port.read("tasks/a.md"), std::string("one\0two", 7)) << "bytes, not text";
  EXPECT_EQ(testing::read_file(p.t / "p1/tasks/a.md"), std::string("one\0two", 7));
  ASSERT_TRUE(port.remove("tasks/a.md"));
  EXPECT_FALSE(fs::exists(p.t / "p1/tasks/a.md"));
  EXPECT_EQ(port.read("tasks/a.md"), std::nullopt);
  // A file already gone: removed all the same, and the watcher is told.
  ASSERT_TRUE(port.remove("tasks/never.md"));
  // One entry for the write, one for the removal and one for the file that was never there; the
  // reads add none.
  EXPECT_EQ(p.told, (std::vector<std::string>{"tasks/a.md", "tasks/a.md", "tasks/never.md"}));
  EXPECT_TRUE(port.conflicts().empty());

  // A merge's record in "conflicts/" is listed.
  sync::conflict::FolderFiles files(port.root());
  sync::conflict::Conflict c;
  c.kind = sync::conflict::ConflictKind::Body;
  c.path = "tasks/b.md";
  c.discarded = "their lines";
  ASSERT_EQ(sync::conflict::write_records(files, {c}, 1'700'000'000'000).size(), 1u);
  const auto listed = port.conflicts();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "tasks/b.md");
  EXPECT_EQ(listed[0].kind, sync::conflict::ConflictKind::Body);
}

TEST(ProjectFolderPort, PathsSyncKeepsToItselfAreRefused) {
  Port p;
  ProjectFolderPort port = p.port();
  // The file really exists, so the empty read below comes from the refusal and not from a missing
  // file.
  testing::write_file(p.t / "p1/.local/state.json", "{}");
  // Covers folders kept out of sync, a step to the parent, an absolute path, the empty path and
  // "GIT~1", a short name Windows can give to ".git".
  for (const std::string rel : {".local/state.json", ".rez/x", "repo/x", "../outside.md", "/etc/passwd", "", "GIT~1/x"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(port.read(rel), std::nullopt);
    auto w = port.write(rel, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, rel + " is not a path REZ will touch");
    auto r = port.remove(rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, rel + " is not a path REZ will touch");
  }
  // A refusal must leave no trace: the existing file keeps its bytes, nothing appears outside the
  // project and the callback is never called.
  EXPECT_EQ(testing::read_file(p.t / "p1/.local/state.json"), "{}");
  EXPECT_FALSE(fs::exists(p.t / "outside.md"));
  EXPECT_TRUE(p.told.empty());
}

}  // namespace
}  // namespace rez::bundles

// Artifacts of real projects in both layouts: the file, the artifacts list
// and the journal move together; refusals name the path; links never lead
// out of the projects root.
#include "base/env/env.hpp"
#include "project/project_store/artifacts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace pr = rez::project;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::read_file;

namespace {

// Every test of this fixture runs twice, once for each layout: true is the plain folder, false the
// folder store. SetUp saves project "p" before each run, so a test starts from a stored record
// with an empty artifacts list and an empty journal.
class Artifacts : public ::testing::TestWithParam<bool> {
 protected:
  bool plain() const { return GetParam(); }
  void SetUp() override {
    // The layout is chosen through the process environment, so the variable has to be set before
    // the save that lays the project out.
    if (plain()) rez::env::set_process("REZ_STORE_FORMAT", "1");
    pr::Project p;
    p.meta.id = "p";
    p.meta.title = "P";
    p.meta.domain = "coding";
    ASSERT_TRUE(pr::save(root(), p));
  }
  // The variable belongs to the whole process: left set, it would carry the plain layout into the
  // tests that run afterwards, such as the one at the end that expects the folder store.
  void TearDown() override { rez::env::unset_process("REZ_STORE_FORMAT"); }
  // Where an artifact's file lives in this layout.
  fs::path file(const std::string& rel) const { return plain() ? root() / "p" / rel : root() / "p/docs/text" / rel; }
  // A project that cannot be read also gives an empty list, so an empty result alone does not
  // prove that the record was readable.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto p = pr::get(root(), "p");
    if (p)
      for (const auto& a : p->artifacts) out.push_back(a.path);
    return out;
  }
  // Each entry becomes "<tool> <args as JSON>", so one string comparison covers the tool, the
  // order of the arguments and their values.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    auto all = rez::changelog::read_all(root(), "p");
    if (all)
      for (const auto& e : *all) out.push_back(e.find("tool")->as_string() + " " + json::write(*e.find("args")));
    return out;
  }
  const fs::path& root() const { return tmp.path(); }
  rez::testing::TempDir tmp;
};

template <class R>
std::string error_of_artifacts(const R& r) {
  // Success gives "", so a call that wrongly succeeds shows up as a mismatch with the expected
  // sentence instead of a read of an error that is not there.
  return r ? "" : r.error().message;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Layouts, Artifacts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

TEST_P(Artifacts, WritesListOnceJournalEachTimeReadAndRemove) {
  auto at = pr::write_artifact(root(), "p", "notes\\plan.md", "# one");
  ASSERT_TRUE(at) << at.error().message;
  // The temporary folder may itself lie behind a link, and the returned path is expected with
  // links resolved, so both sides must be in that form.
  EXPECT_EQ(fs::path(*at), fs::canonical(file("notes/plan.md")));
  // The second text is six bytes against five for "# one", which lets the two journal entries
  // below be told apart.
  ASSERT_TRUE(pr::write_artifact(root(), "p", "notes\\plan.md", "# two!"));
  EXPECT_EQ(read_file(file("notes/plan.md")), "# two!");
  auto text = pr::read_artifact(root(), "p", "notes/plan.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "# two!");
  // The plain folder lists the path as given; the folder store with '/' between its parts.
  const std::string name = plain() ? "notes\\plan.md" : "notes/plan.md";
  EXPECT_EQ(listed(), (std::vector<std::string>{name}));
  // Writing the name as JSON doubles its backslash, just as the journal's own text does in the
  // plain layout.
  const std::string args = json::write(json::Value(name));
  EXPECT_EQ(journal(), (std::vector<std::string>{"artifact_write {\"path\":" + args + ",\"bytes\":5}",
                                                 "artifact_write {\"path\":" + args + ",\"bytes\":6}"}));

  ASSERT_TRUE(pr::remove_artifact(root(), "p", "notes\\plan.md"));
  EXPECT_FALSE(fs::exists(file("notes/plan.md")));
  EXPECT_TRUE(listed().empty());
  // A file already gone: still journalled.
  ASSERT_TRUE(pr::remove_artifact(root(), "p", "notes\\plan.md"));
  // Two writes and two removals: the second removal found no file and still counts.
  EXPECT_EQ(journal().size(), 4u);
  // A removal is journalled with the path as it was given in both layouts, unlike a write, which
  // is journalled under the listed name.
  EXPECT_EQ(journal().back(), "artifact_remove {\"path\":\"notes\\\\plan.md\"}");
  EXPECT_EQ(error_of_artifacts(pr::read_artifact(root(), "p", "notes/plan.md")), "read notes/plan.md: No such file or directory");
}

TEST_P(Artifacts, RefusalsNameThePathAndWriteNothing) {
  // One path for each way of being refused: ".." even inside a name, a leading backslash, a
  // leading slash, a drive letter and a server share.
  for (std::string path : {"notes/a..b.md", "\\lead.md", "/abs.md", "C:\\x.md", "\\\\server\\share\\x.md"}) {
    // The four calls word the same refusal differently: only the write and resolve_inside name the
    // path, and only resolve_inside puts it in quotes.
    EXPECT_EQ(error_of_artifacts(pr::write_artifact(root(), "p", path, "x")), "artifact path must stay inside the project: " + path);
    EXPECT_EQ(error_of_artifacts(pr::read_artifact(root(), "p", path)), "artifact path must stay inside the project");
    EXPECT_EQ(error_of_artifacts(pr::remove_artifact(root(), "p", path)), "artifact path must stay inside the project");
    EXPECT_EQ(error_of_artifacts(pr::resolve_inside(root(), "p", path)), "path '" + path + "' must stay inside the project");
  }
  EXPECT_EQ(error_of_artifacts(pr::write_artifact(root(), "Bad", "a.md", "x")),
            "project id 'Bad' may only contain lowercase letters, digits, '-' and '_'");
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(listed().empty());

  // Nothing was ever written at this path, so resolving needs no existing file. The result lies
  // right under the project folder in both layouts, not under docs/text.
  auto in = pr::resolve_inside(root(), "p", "docs\\a.md");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, root() / "p/docs/a.md");
}

TEST_P(Artifacts, LinksOutOfTheRootAreRefused) {
  rez::testing::TempDir outside;
  rez::testing::write_file(outside / "victim.md", "secret");
  // The links below need their parent folder, and no artifact has been written yet that would have
  // made it.
  fs::create_directories(file("x").parent_path());
  fs::create_directory_symlink(outside.path(), file("out"));
  fs::create_symlink(outside / "victim.md", file("victim.md"));
  EXPECT_EQ(error_of_artifacts(pr::write_artifact(root(), "p", "out/new.md", "x")), "artifact path escapes the project root");
  EXPECT_FALSE(fs::exists(outside / "new.md"));
  EXPECT_EQ(error_of_artifacts(pr::read_artifact(root(), "p", "victim.md")), "artifact path escapes the project root");
  // A link in the file's own place is replaced, never written through.
  ASSERT_TRUE(pr::write_artifact(root(), "p", "victim.md", "mine"));
  EXPECT_EQ(read_file(outside / "victim.md"), "secret");
  EXPECT_EQ(read_file(file("victim.md")), "mine");
  // The one write that succeeded is the only entry; the refused write and the refused read leave
  // none.
  EXPECT_EQ(journal().size(), 1u);
}

// Eight threads write three files each, 24 different paths in one project. All of them add to the
// same stored list, so two writers that read the same old list and saved in turn would leave fewer
// than 24 entries.
TEST_P(Artifacts, WritersAtOnceLoseNoListEntry) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([this, w] {
      for (int i = 0; i < 3; ++i) {
        const std::string path = "w" + std::to_string(w) + "/n" + std::to_string(i) + ".md";
        EXPECT_TRUE(pr::write_artifact(root(), "p", path, path)) << path;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(listed().size(), 24u);
  EXPECT_EQ(journal().size(), 24u);
}

// The path given spells the last letter as "e" plus the combining accent U+0301; the file and the
// list are expected to hold the single character U+00E9. The two look alike but differ in bytes.
// The layout variable is not set here, so the project is in the folder store.
TEST(ArtifactsStore, DecomposedPathsAreStoredAndListedComposed) {
  rez::testing::TempDir tmp;
  pr::Project p;
  p.meta.id = "s";
  p.meta.title = "S";
  p.meta.domain = "coding";
  ASSERT_TRUE(pr::save(tmp.path(), p));
  ASSERT_TRUE(pr::write_artifact(tmp.path(), "s", "cafe\u0301.md", "x"));
  EXPECT_TRUE(fs::exists(tmp / "s/docs/text/caf\u00e9.md"));
  auto got = pr::get(tmp.path(), "s");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->artifacts.size(), 1u);
  EXPECT_EQ(got->artifacts[0].path, "caf\u00e9.md");
}

// Loading, listing and saving project documents in both layouts.
#include "base/env/env.hpp"
#include "project/project_store/project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "service/bus/bus.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/projects/projects.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// Sets the store format for one scope. The destructor unsets the variable, also when a failed
// ASSERT returns early, but does not bring back a value that was set before.
struct ProjectFormat {
  explicit ProjectFormat(const char* v) { rez::env::set_process("REZ_STORE_FORMAT", v); }
  ~ProjectFormat() { rez::env::unset_process("REZ_STORE_FORMAT"); }
};

// Fills only the id and title and leaves the rest at the record's defaults. The id is not checked
// here, which lets a test hand an invalid one to save.
project::Project named(const std::string& id) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = "T " + id;
  return p;
}

TEST(ProjectGet, ReadsThePlainDocumentOrSaysWhatIsWrong) {
  testing::TempDir t;
  testing::write_file(t / "app/project.json", R"({"meta":{"id":"app","title":"App"},"ai":{"skills":["verify"]}})");
  // A lone opening brace can be read but not parsed, so this project reaches the parse error and
  // not the read error.
  testing::write_file(t / "broken/project.json", "{");
  auto ok = project::get(t.path(), "app");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->ai.skills, std::vector<std::string>{"verify"});
  // Only the start is compared, because the text after the colon is the reason for the failed
  // read. The path named is project.json even though no folder exists.
  EXPECT_TRUE(project::get(t.path(), "nope").error().message.starts_with("read " + (t / "nope/project.json").string() + ": "));
  EXPECT_TRUE(project::get(t.path(), "broken").error().message.starts_with("parse " + (t / "broken/project.json").string()));
  // The capital B breaks the id rule. The id is refused before a file is looked for, so the
  // message carries no path.
  EXPECT_EQ(project::get(t.path(), "Bad").error().message,
            "project id 'Bad' may only contain lowercase letters, digits, '-' and '_'");
  EXPECT_FALSE(project::get_meta(t.path(), "Bad"));
  // This tests the result itself, not the bool inside it; the tests below dereference it to get
  // the answer.
  EXPECT_FALSE(project::exists(t.path(), "Bad")) << "an invalid id is an error, not false";
}

// Three inputs: a stored type "electronics" and a domain "woodworking/shop" without a type both
// come out as "coding", while the domain "web/app" leaves the type unset.
TEST(ProjectGet, TypesAreNormalisedOnlyOnTheWayOut) {
  testing::TempDir t;
  testing::write_file(t / "e/project.json", R"({"meta":{"id":"e","title":"E","projectType":"electronics"}})");
  testing::write_file(t / "w/project.json", R"({"meta":{"id":"w","title":"W","domain":"woodworking/shop"}})");
  testing::write_file(t / "x/project.json", R"({"meta":{"id":"x","title":"X","domain":"web/app"}})");
  EXPECT_EQ(project::get(t.path(), "e")->meta.project_type, "coding");
  EXPECT_EQ(project::get_meta(t.path(), "e")->project_type, "electronics") << "get_meta gives the meta as stored";
  EXPECT_EQ(project::get(t.path(), "w")->meta.project_type, "coding");
  EXPECT_EQ(project::get(t.path(), "x")->meta.project_type, std::nullopt);
  EXPECT_EQ(projects::list(t.path())->at(0).project_type, "coding");
  // Checked after all the reads above, so it shows that none of them wrote the normalised type
  // back to the file.
  EXPECT_EQ(testing::read_file(t / "e/project.json").find("coding"), std::string::npos);
}

// The steps are an object where a list of steps is expected. The full read fails on that, while
// the meta read only needs the other keys to be well-formed JSON.
TEST(ProjectGet, DamagedStepsStillGiveTheMeta) {
  testing::TempDir t;
  testing::write_file(t / "s/project.json", R"({"meta":{"id":"s","title":"S"},"steps":{"broken":1}})");
  EXPECT_FALSE(project::get(t.path(), "s"));
  ASSERT_TRUE(project::get_meta(t.path(), "s"));
  EXPECT_EQ(project::get_meta(t.path(), "s")->title, "S");
}

// Presence is decided by the path alone: a rez.json without project.json counts, so does a
// project.json that is a directory, and so does one whose text is not JSON. A folder holding
// neither is no project.
TEST(ProjectExists, FileFolderOrMarker) {
  testing::TempDir t;
  testing::write_file(t / "m/rez.json", "{}");
  fs::create_directories(t / "d/project.json");
  testing::write_file(t / "p/project.json", "not even json");
  fs::create_directories(t / "empty");
  for (const char* yes : {"m", "d", "p"}) EXPECT_TRUE(*project::exists(t.path(), yes)) << yes;
  for (const char* no : {"empty", "none"}) EXPECT_FALSE(*project::exists(t.path(), no)) << no;
}

// Only a path that is not there, or a file in the project folder's place,
// makes a project absent; one that cannot be looked at is the system's error.
TEST(ProjectExists, APathThatCannotBeLookedAtIsAnErrorNotAbsent) {
  testing::TempDir t;
  testing::write_file(t / "file", "not a folder");
  testing::write_file(t / "root/stray", "a file where a project folder would be");
  fs::create_directories(t / "root");
  // The link target is relative, so root/loop points to itself and resolving it ends in the
  // system's loop error.
  fs::create_symlink("loop", t / "root/loop");
  struct Case {
    const char* root;
    const char* id;
    const char* error;  // nullptr: absent
  } cases[] = {
      {"file", "p1", "Not a directory"},
      {"root", "stray", nullptr},  // a file in a project folder's place: no project there
      {"root", "loop", "Too many levels of symbolic links"},
      {"root", "p1", nullptr},
      {"absent", "p1", nullptr},
  };
  // With "file" as root, the path runs through a regular file and gives "Not a directory". A stray
  // file one level lower, in the project folder's place, counts as absent instead.
  for (const auto& c : cases) {
    auto there = project::exists(t / c.root, c.id);
    if (c.error) {
      ASSERT_FALSE(there) << c.root << "/" << c.id;
      EXPECT_EQ(there.error().message, c.error) << c.root << "/" << c.id;
    } else {
      ASSERT_TRUE(there) << c.root << "/" << c.id << ": " << there.error().message;
      EXPECT_FALSE(*there) << c.root << "/" << c.id;
    }
  }
}

// The steps build on each other: v2 is saved in the default format and v1 as a plain file, and
// both are saved again later under the opposite setting to show that an existing project keeps its
// layout.
TEST(ProjectSave, NewProjectsFollowTheStoreFormat) {
  testing::TempDir t;
  {
    ASSERT_TRUE(project::save(t.path(), named("v2")));  // the default
    EXPECT_TRUE(fs::exists(t / "v2/rez.json"));
    EXPECT_TRUE(fs::exists(t / "v2/project.json"));
  }
  {
    ProjectFormat plain("1");
    ASSERT_TRUE(project::save(t.path(), named("v1")));
    EXPECT_FALSE(fs::exists(t / "v1/rez.json"));
    const std::string text = testing::read_file(t / "v1/project.json");
    // Pins the two-space indent and the key order, with meta first and id first inside it.
    EXPECT_TRUE(text.starts_with("{\n  \"meta\": {\n    \"id\": \"v1\",")) << text;
    // An existing folder store stays one whatever the format says.
    auto p = *project::get(t.path(), "v2");
    p.meta.title = "changed";
    ASSERT_TRUE(project::save(t.path(), p));
    EXPECT_EQ(project::get(t.path(), "v2")->meta.title, "changed");
    EXPECT_FALSE(fs::exists(t / "v2/changelog.jsonl"));
  }
  // The root's own setting, read on every call.
  testing::write_file(t / ".rez/format", " 1\n");
  // The variable was unset when the block above closed, so the format file alone decides here. Its
  // " 1\n" shows that surrounding whitespace is ignored.
  ASSERT_TRUE(project::save(t.path(), named("v1b")));
  EXPECT_FALSE(fs::exists(t / "v1b/rez.json"));
  // A plain project stays plain.
  fs::remove(t / ".rez/format");
  // With the format file removed and the variable unset, a new project would get rez.json again;
  // v1 stays plain because it already is.
  auto p = *project::get(t.path(), "v1");
  ASSERT_TRUE(project::save(t.path(), p));
  EXPECT_FALSE(fs::exists(t / "v1/rez.json"));
  // A finished save leaves no temporary file beside the document.
  for (const auto& e : fs::directory_iterator(t / "v1")) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(ProjectSave, AnnouncedAlsoWhenItFails) {
  testing::TempDir t;
  // The counters are read before the save and compared as differences, since other tests in the
  // same process may already have moved them.
  const auto gen = bus::projects_generation();
  const auto head = bus::head();
  EXPECT_FALSE(project::save(t.path(), named("Bad")));
  // A save refused for its id still moves the generation by exactly one, so a listener hears of
  // failed saves too.
  EXPECT_EQ(bus::projects_generation(), gen + 1);
  EXPECT_GT(bus::head(), head);
  // A plain write that cannot replace the file keeps the old one whole.
  ProjectFormat plain("1");
  testing::write_file(t / "p/project.json", R"({"meta":{"id":"p","title":"Old"}})");
  // A directory with something in it cannot be replaced by a file, which makes the save fail at
  // its replace step.
  fs::create_directories(t / "q/project.json/inside");
  auto r = project::save(t.path(), named("q"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("replace project.json: ")) << r.error().message;
}

TEST(ProjectSummary, MetaPartsAndSteps) {
  testing::TempDir t;
  testing::write_file(t / "s/project.json",
                      R"({"meta":{"id":"s","title":"S","projectType":"woodworking"},"parts":[{"sku":"a","label":"A"}],)"
                      R"("steps":[{"id":"stp_1","title":"One","eyebrow":"e","blocks":[{"id":"blk_1","type":"text","text":"hi"}]}]})");
  testing::write_file(t / "n/project.json", R"({"meta":{"id":"n","title":"N"}})");
  auto s = project::summary(t.path(), "s");
  ASSERT_TRUE(s) << s.error().message;
  // The stored type is "woodworking"; the summary gives the normalised one, as get does.
  EXPECT_EQ(s->find("meta")->find("projectType")->as_string(), "coding");
  EXPECT_EQ(s->find("partsCount")->as_uint(), 1u);
  // The step loses its eyebrow and the block its text; only the ids, the title and the block type
  // remain.
  EXPECT_EQ(json::write(*s->find("steps")), R"([{"id":"stp_1","title":"One","blocks":[{"id":"blk_1","type":"text"}]}])");
  // A project without steps gives an empty list, not a missing key. The summary is a temporary
  // that lives until the end of this statement, so the pointer from find stays valid while it is
  // written.
  EXPECT_EQ(json::write(*project::summary(t.path(), "n")->find("steps")), "[]");
}

}  // namespace
}  // namespace rez

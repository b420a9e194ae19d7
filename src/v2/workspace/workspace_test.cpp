/*
 * Checks the split workspace layout against real files in temporary folders: how the layout is
 * recognised, what a write leaves on disk, and what a read gives back or refuses. Two small
 * helpers plant and read raw bytes, so the expected file texts are compared exactly, without going
 * through the code under test. Each test starts from its own empty folder, and within a test the
 * steps often build on the files left by the ones before.
 */
#include "base/env/env.hpp"
#include "v2/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::v2 {
namespace {

// Makes the parent folders first, so a case can name a nested file such as .rez/format in an empty
// root.
void put_workspace(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each row lists the files present, the format set in the environment and the expected answer.
// With both workspace files and format 1, the local file still wins, since it is checked first.
TEST(WorkspaceLayout, FormChosenByFilesThenStoreFormat) {
  struct Case {
    std::vector<const char*> files;
    const char* env;  // REZ_STORE_FORMAT
    bool split;
  } cases[] = {
      {{}, nullptr, true},
      {{}, "1", false},
      {{"workspace.json"}, nullptr, false},
      {{"workspace.json", "workspace.local.json"}, "1", true},
      {{".rez/format"}, nullptr, true},  // a format file holding "x": not format 1
  };
  for (const auto& c : cases) {
    testing::TempDir t;
    // The content "x" is not even JSON: for the two workspace files only their presence decides.
    for (const char* f : c.files) put_workspace(t.path() / f, "x");
    if (c.env) rez::env::set_process("REZ_STORE_FORMAT", c.env);
    // EXPECT rather than ASSERT lets a failing row go on to the unset below; the variable belongs
    // to the whole process and would otherwise reach later rows and tests.
    EXPECT_EQ(has_workspace_layout(t.path()), c.split) << (c.env ? c.env : "-");
    EXPECT_EQ(workspace_path(t.path(), "presets/styling"),
              c.split ? t.path() / "workspace" / "presets/styling" : t.path() / "presets/styling");
    rez::env::unset_process("REZ_STORE_FORMAT");
  }
  // The last fallback: no workspace file and no variable, only a format file that does hold 1.
  testing::TempDir one;
  put_workspace(one.path() / ".rez/format", "1\n");
  EXPECT_FALSE(has_workspace_layout(one.path()));
}

TEST(WorkspaceLayout, SplitWriteAndReadBack) {
  testing::TempDir t;
  auto doc = json::parse(R"({"version":33,"projectTypes":[{"id":"a"}],"spaces":[1],"ui":{"mode":"dark"}})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(write_workspace_split(t.path(), *doc));
  EXPECT_EQ(slurp(t.path() / "workspace/space-templates.json"), "[]\n");
  EXPECT_EQ(slurp(t.path() / "workspace/spaces.json"), "[\n  1\n]\n");
  EXPECT_EQ(slurp(t.path() / "workspace.local.json"), "{\n  \"version\": 33,\n  \"ui\": {\n    \"mode\": \"dark\"\n  }\n}\n");
  EXPECT_TRUE(fs::exists(t.path() / "workspace/.gitignore"));
  EXPECT_TRUE(fs::exists(t.path() / "workspace/.gitattributes"));
  auto back = read_workspace_layout(t.path());
  ASSERT_TRUE(back && *back);
  // The round trip changes the order: local keys come first, then all five shared keys in table
  // order, with [] for the three that the input lacked.
  EXPECT_EQ(json::write(json::Value(**back)),
            R"({"version":33,"ui":{"mode":"dark"},"projectGroups":[],"projectTypes":[{"id":"a"}],"spaces":[1],"spaceTypes":[],"spaceTemplates":[]})");
}

TEST(WorkspaceLayout, NothingStoredAndRefusals) {
  testing::TempDir t;
  auto none = read_workspace_layout(t.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The folder is filled step by step: {} alone is still nothing stored, an unparsable companion
  // adds nothing, and the first good companion, though an empty list, turns the answer into a
  // document.
  put_workspace(t.path() / "workspace.local.json", "{}");
  EXPECT_FALSE(*read_workspace_layout(t.path()));
  put_workspace(t.path() / "workspace/spaces.json", "not json");
  EXPECT_FALSE(*read_workspace_layout(t.path()));  // a bad companion is skipped
  put_workspace(t.path() / "workspace/groups.json", "[]");
  EXPECT_TRUE(*read_workspace_layout(t.path()));
  // The first text does not parse, the other two parse but are not objects; all get the same
  // refusal, even with a good groups.json beside them.
  for (const char* bad : {"[", "[1]", "\"x\""}) {
    put_workspace(t.path() / "workspace.local.json", bad);
    auto r = read_workspace_layout(t.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), (t.path() / "workspace.local.json").string() +
                             " is not a valid workspace document. Fix it or delete it to regenerate this machine's "
                             "settings (the shared groups and types are in workspace/).");
  }
}

TEST(WorkspaceLayout, SharedValuesOfAnyKindAndKeysFilledInTheirOrder) {
  testing::TempDir t;
  // A shared key holding an object is written as it is; the local file
  // never holds a shared key.
  ASSERT_TRUE(write_workspace_split(t.path(), *json::parse(R"({"spaces":{"a":1},"brand":"x","spaceTypes":[2]})")));
  EXPECT_EQ(slurp(t.path() / "workspace/spaces.json"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(slurp(t.path() / "workspace.local.json"), "{\n  \"brand\": \"x\"\n}\n");
  for (const auto& bad : {"[1]", "\"x\"", "null"}) {
    // A fresh folder per input, so its being empty afterwards proves the refusal comes before even
    // the workspace folder is made.
    testing::TempDir e;
    auto r = write_workspace_split(e.path(), *json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "the workspace document is not an object");
    EXPECT_TRUE(fs::is_empty(e.path()));
  }

  // The two keys present keep their places; the four missing ones follow in table order.
  EXPECT_EQ(json::write(with_shared_keys(*json::parse(R"({"projectTypes":[1],"brand":"x"})"))),
            R"({"projectTypes":[1],"brand":"x","projectGroups":[],"spaces":[],"spaceTypes":[],"spaceTemplates":[]})");
  EXPECT_EQ(json::write(with_shared_keys(*json::parse("[3]"))), "[3]");

  // Only a regular workspace.local.json marks the layout; a workspace.json
  // of any kind (here a dangling link) marks the single document.
  testing::TempDir d;
  // A folder under the local file's name fails the regular-file check, so the decision passes on
  // to the workspace.json link, whose target does not exist.
  fs::create_directories(d.path() / "workspace.local.json");
  fs::create_symlink(d.path() / "nowhere", d.path() / "workspace.json");
  EXPECT_FALSE(has_workspace_layout(d.path()));
}

}  // namespace
}  // namespace rez::v2

// The state document's rezdev family run as a child process: a save split in
// a layout v2 project, the whole record in a layout v1 one, and refusals
// that write nothing.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::rezdev;

namespace {

// gtest builds a new fixture object for each test, so each starts with its own empty ROOT folder.
class StateCli : public ::testing::Test {
 protected:
  void SetUp() override { REZ_NEED_REZDEV(); }
  rez::testing::TempDir root;
  std::string r() const { return root.path().string(); }
};

TEST_F(StateCli, SaveSplitsALayoutTwoProjectAndEmptiesItsMachinePart) {
  // An empty rez.json is enough to make p1 a layout v2 project; the content is not what decides.
  rez::testing::write_file(root / "p1/rez.json", "{}");
  // The stages go in as b, a and are expected back as a, b below, so the order given is not kept.
  const auto saved = rezdev("state save " + r() + " p1", R"({"trustCommands":true,"stagesDone":["b","a"]})");
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(rez::testing::read_file(root / "p1/.local/machine.json"), "{\n  \"trustCommands\": true\n}\n");
  const std::string text = rez::testing::read_file(root / "p1/state.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_FALSE(doc->find("trustCommands")) << text;
  ASSERT_TRUE(doc->find("updatedAt") && doc->find("updatedAt")->is_string());
  EXPECT_TRUE(rez::testing::matches(doc->find("updatedAt")->as_string(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(json::write(*doc->find("stagesDone")), R"(["a","b"])");
  // What it prints and what load gives are the record as saved, trust in place.
  const auto loaded = rezdev("state load " + r() + " p1");
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  // rezdev prints a fresh load after its save, and loading does not stamp, so even updatedAt has
  // to be equal in the two outputs.
  EXPECT_EQ(loaded.out, saved.out);
  EXPECT_TRUE(json::parse(loaded.out)->find("trustCommands")->as_bool());

  // The first pass removes the machine file written above; the second finds nothing to remove and
  // has to succeed as well.
  for (int i = 0; i < 2; ++i) {
    const auto cleared = rezdev("state save " + r() + " p1", "{}");
    EXPECT_EQ(cleared.code, 0) << i << cleared.err;
    EXPECT_FALSE(fs::exists(root / "p1/.local/machine.json")) << i;
  }
}

TEST_F(StateCli, SaveKeepsTheWholeRecordInALayoutOneProject) {
  // With no rez.json beside it, this project takes the layout v1 path, where trust stays in
  // state.json.
  rez::testing::write_file(root / "old/project.json", "{}");
  const auto saved = rezdev("state save " + r() + " old", R"({"trustCommands":true})");
  ASSERT_EQ(saved.code, 0) << saved.err;
  const std::string text = rez::testing::read_file(root / "old/state.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}') << "no final line feed";
  EXPECT_TRUE(json::parse(text)->find("trustCommands")->as_bool());
  EXPECT_FALSE(fs::exists(root / "old/.local"));
}

TEST_F(StateCli, RefusalsWriteNothing) {
  rez::testing::write_file(root / "p1/rez.json", "{}");
  // Each case fails at a different stage: the id check inside the save, the decoding of stdin
  // before any save, and the argument count, where a missing ID leaves two arguments instead of
  // three.
  struct Case {
    const char* args;
    const char* input;
    const char* err;
  } cases[] = {
      {"state save ROOT ../x", "{}", "project id '../x' may only contain lowercase letters, digits, '-' and '_'\n"},
      {"state save ROOT p1", R"({"lane":"slow"})",
       "the input is not a valid state document: lane: unknown variant `slow`, expected `fast` or `full` at line 1 "
       "column 14\n"},
      {"state save ROOT", "{}", "usage: rezdev state load|save ROOT ID (save: a state document on stdin)\n"},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    // The temporary folder is known only at run time, so the table holds a placeholder that is
    // swapped in here.
    args.replace(args.find("ROOT"), 4, r());
    const auto ran = rezdev(args, c.input);
    EXPECT_EQ(ran.code, 1) << c.args;
    EXPECT_EQ(ran.err, c.err) << c.args;
  }
  EXPECT_FALSE(fs::exists(root / "x"));
  // Seen from the root, ../x is a sibling of the root folder, so a stray write would land here and
  // not under the root.
  EXPECT_FALSE(fs::exists(root.path().parent_path() / "x/state.json"));
  EXPECT_FALSE(fs::exists(root / "p1/state.json"));
}

}  // namespace

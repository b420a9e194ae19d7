// The split workspace document's rezdev family run as a child process over a
// real projects folder: the write splits the shared lists off, the read puts
// the document back together in its key order.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::read_file;
using rez::testing::rezdev;

TEST(WorkspaceCli, WriteSplitsTheSharedListsAndReadJoinsThem) {
  REZ_NEED_REZDEV();
  rez::testing::TempDir t;
  const std::string root = "'" + t.path().string() + "'";
  auto w = rezdev("v2 workspace write " + root, R"({"projectTypes":[1],"brand":"x"})");
  ASSERT_EQ(w.code, 0) << w.err;
  EXPECT_EQ(read_file(t.path() / "workspace.local.json"), "{\n  \"brand\": \"x\"\n}\n");
  EXPECT_EQ(read_file(t.path() / "workspace/space-templates.json"), "[]\n");
  EXPECT_TRUE(fs::exists(t.path() / "workspace/.gitattributes"));

  auto r = rezdev("v2 workspace read " + root);
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc && doc->is_object()) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"brand", "projectGroups", "projectTypes", "spaces", "spaceTypes",
                                            "spaceTemplates"}));
  EXPECT_EQ(rezdev("v2 workspace has " + root).out, "true\n");

  auto bad = rezdev("v2 workspace write " + root, "[1]");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "the workspace document is not an object\n");
}

// Listing projects from a projects root written by the test.
#include "project/projects/projects.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

using namespace rez;
using rez::testing::write_file;

TEST(ProjectsList, ReadableDocumentsSortedByTheirOwnIds) {
  rez::testing::TempDir d;
  write_file(d / "zeta/project.json", R"({"meta":{"id":"b","title":"B","domain":"coding","repo":"/src/b"}})");
  write_file(d / "other/project.json", R"({"meta":{"id":"a","title":"A","domain":" electronics /pcb"},"parts":[]})");
  write_file(d / "wood/project.json", R"({"meta":{"id":"c","title":"C","domain":"x","projectType":"woodworking"}})");
  write_file(d / "keep/project.json", R"({"meta":{"id":"ab","title":"","domain":"electronics","projectType":"web"}})");
  write_file(d / "broken/project.json", R"({"meta":{"id":"x",)");
  write_file(d / "noid/project.json", R"({"meta":{"id":7}})");
  write_file(d / "nometa/project.json", R"({"parts":[]})");
  write_file(d / "empty/notes.txt", "no document here");
  write_file(d / "loose-file.json", "{}");
  auto r = projects::list(d.path());
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> ids;
  for (const auto& m : *r) ids.push_back(m.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b", "c"}));
  EXPECT_EQ(*(*r)[0].find("projectType"), json::Value("coding")) << "the domain's retired type reads as coding";
  EXPECT_EQ(*(*r)[1].find("projectType"), json::Value("web")) << "projectType wins over the domain";
  EXPECT_EQ((*r)[2].find("projectType"), nullptr);
  EXPECT_EQ(*(*r)[2].find("repo"), json::Value("/src/b"));
  EXPECT_EQ(*(*r)[3].find("projectType"), json::Value("coding"));
  EXPECT_EQ(rez::testing::read_file(d / "other/project.json").find("coding"), std::string::npos)
      << "reading never changes the stored document";

  auto none = projects::list(d / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto not_folder = projects::list(d / "loose-file.json");
  EXPECT_FALSE(not_folder) << "a root that cannot be listed is an error, not an empty list";
}

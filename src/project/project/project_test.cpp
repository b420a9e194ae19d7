#include "project/project/project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(ProjectId, RuleAndItsTwoSentences) {
  for (const char* ok : {"a", "0", "my_app-2", "x"}) EXPECT_TRUE(project::validate_id(ok)) << ok;
  const std::pair<std::string, std::string> bad[] = {
      {"", "project id must be 1-64 characters, got 0"},
      {std::string(65, 'a'), "project id must be 1-64 characters, got 65"},
      {"My", "project id 'My' may only contain lowercase letters, digits, '-' and '_'"},
      {"../x", "project id '../x' may only contain lowercase letters, digits, '-' and '_'"},
      {"a b", "project id 'a b' may only contain lowercase letters, digits, '-' and '_'"},
  };
  for (const auto& [id, sentence] : bad) {
    auto r = project::validate_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, sentence);
  }
}

TEST(ProjectGet, ReadsTheFolderDocumentOrSaysWhatIsWrong) {
  testing::TempDir t;
  testing::write_file(t / "app/project.json", R"({"meta":{"id":"app"},"ai":{"skills":["verify"]}})");
  testing::write_file(t / "broken/project.json", "{");
  auto ok = project::get(t.path(), "app");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->find("ai")->find("skills")->as_array().size(), 1u);
  EXPECT_EQ(project::get(t.path(), "nope").error().message, "no such project: nope");
  EXPECT_TRUE(project::get(t.path(), "broken").error().message.starts_with("parse " + (t / "broken/project.json").string()));
  EXPECT_EQ(project::get(t.path(), "UP").error().message,
            "project id 'UP' may only contain lowercase letters, digits, '-' and '_'");
}

}  // namespace
}  // namespace rez

/*
 * Pins down the rules for project ids and the file helpers beside them: which ids are refused and
 * with which exact sentence, how a whole file is replaced, and where the functions folder lies.
 * The sentences are compared word for word, so rewording one in the code means changing it here.
 */
#include "base/env/env.hpp"
#include "v2/project_records/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

TEST(ProjectIds, LengthIsCheckedInBytesBeforeTheCharacters) {
  const std::string e_acute = "\xc3\xa9";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += e_acute;
  // The 65 capitals break both rules and must get the length sentence, which shows the order of
  // the checks. Forty two-byte letters count as 80, not 40, while a single one passes the length
  // check and fails on its characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "project id must be 1-64 characters, got 0"},
      {std::string(65, 'a'), "project id must be 1-64 characters, got 65"},
      {std::string(65, 'A'), "project id must be 1-64 characters, got 65"},
      {forty, "project id must be 1-64 characters, got 80"},
      {e_acute, "project id '" + e_acute + "' may only contain lowercase letters, digits, '-' and '_'"},
      {"My-Project", "project id 'My-Project' may only contain lowercase letters, digits, '-' and '_'"},
      {"my.project", "project id 'my.project' may only contain lowercase letters, digits, '-' and '_'"},
  };
  for (const auto& [id, sentence] : cases) {
    auto r = project::validate_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, sentence);
  }
  // 64 is the last length allowed.
  EXPECT_TRUE(project::validate_id(std::string(64, 'z')));
  // The path helper checks the id itself, so a bad one yields the sentence and no path.
  EXPECT_EQ(project::project_dir("/r", "Bad").error().message,
            "project id 'Bad' may only contain lowercase letters, digits, '-' and '_'");
  EXPECT_EQ(*project::project_json_path("/r", "a-1"), fs::path("/r/a-1/project.json"));
}

TEST(ProjectIds, TwoReservedPseudoProjects) {
  EXPECT_TRUE(project::is_settings_key("__settings__"));
  EXPECT_TRUE(project::is_settings_key("__global__"));
  // The match is exact: case, both pairs of underscores and the whole word count.
  for (const char* no : {"__Settings__", "__settings", "settings", ""}) EXPECT_FALSE(project::is_settings_key(no)) << no;
  EXPECT_EQ(project::settings_label("__settings__"), "Settings");
  EXPECT_EQ(project::settings_label("__global__"), "Global");
}

TEST(ProjectFiles, WholeFileWriteMakesParentsAndLeavesNoTemporaryFile) {
  testing::TempDir t;
  const fs::path target = t / "a/b/c/file.json";
  ASSERT_TRUE(project::write_file_mkdirs(target, "one"));
  // The second write goes over an existing file, which must be replaced whole and not appended to.
  ASSERT_TRUE(project::write_file_mkdirs(target, "two"));
  EXPECT_EQ(testing::read_file(target), "two");
  int files = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no .tmp file stays behind";

  // Two calls for the same target must differ, or two writers in one process would share a
  // temporary file. The process id in the name keeps processes apart.
  const fs::path a = project::tmp_sibling_path("/x/project.json"), b = project::tmp_sibling_path("/x/project.json");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.string().starts_with("/x/project.json." + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(a.string().ends_with(".tmp"));

  // A parent that is a file: the create step's sentence, the old file whole.
  testing::write_file(t / "plain", "x");
  auto r = project::write_file_mkdirs(t / "plain/inner.json", "y");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create " + (t / "plain").string() + ": ")) << r.error().message;
  // A target that is a folder: the rename step's sentence.
  fs::create_directories(t / "dir.json/sub");
  // The temporary file is already written when the rename fails, so the loop below checks that it
  // was removed.
  r = project::write_file_mkdirs(t / "dir.json", "z");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rename into " + (t / "dir.json").string() + ": ")) << r.error().message;
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(ProjectFiles, FunctionsFolderIsMadeUnderTheDataHome) {
  testing::TempDir t;
  rez::env::set_process("XDG_DATA_HOME", t.path().c_str());
  // The call itself makes the folder; nothing else in the test does.
  EXPECT_EQ(project::functions_dir(), t / "rez-zevireru/functions");
  EXPECT_TRUE(fs::is_directory(t / "rez-zevireru/functions"));
}

}  // namespace
}  // namespace rez

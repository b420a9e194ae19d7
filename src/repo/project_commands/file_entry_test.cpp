/*
 * Checks how a stored file and entry become a command, and how folder texts are normalised and
 * compared. The first test fills a temporary folder with one file of each kind and runs a table of
 * cases through file_entry_command, turning each result into one line of text. Parse failures are
 * checked apart from the table, by the start of their sentence. The second test needs no files.
 */
#include "repo/project_commands/file_entry.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::project_commands {
namespace {

namespace fs = std::filesystem;

// Each file kind with and without an entry: the command or the sentence.
TEST(FileEntryCommand, EachKindOfFile) {
  rez::testing::TempDir d;
  const fs::path r = d.path();
  // Parent folders are made on the way, which is also how the folder "apps" used by a later case
  // comes to exist.
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((r / rel).parent_path());
    rez::testing::write_file(r / rel, text);
  };
  // Empty files are enough here, since for these the name decides and the contents are not read.
  for (const char* f : {"Makefile", "makefile", "apps/GNUmakefile", "Makefile.am", "justfile", ".justfile", "Taskfile.yml",
                        "taskfile.dist.yaml", "Taskfile", "run.sh", "tool.py"})
    put(f, "");
  // "dev" stands at the top and in "scripts" to show that the top level wins; the number "n" shows
  // that a value which is no string counts as missing.
  put("package.json", R"({"dev":"top level","scripts":{"dev":"in scripts","lint":"eslint","n":3},"commands":{"go":"go run ."}})");
  put("broken.json", "{oops");
  // "serve" is in both groups, so the answer shows "scripts" going before "commands"; 8080 and 2
  // are plain numbers and must not be found.
  put("ops.yaml", "version: 2\nscripts:\n  serve: 'node server.js'\n  port: 8080\ncommands:\n  tidy: go mod tidy\n  serve: other\n");
  // The list is left unclosed, so parsing fails although the entry asked for, "b", looks like a
  // plain string.
  put("bad.yml", "a: [1, 2\nb: c\n");

  struct Case {
    std::string file;
    std::optional<std::string> entry;
    std::string want;  // "label | argv..." or the sentence
  };
  const std::vector<Case> cases{
      {"Makefile", "dev", "make dev | make -f Makefile dev"},
      {"makefile", "dev", "make dev | make -f makefile dev"},
      {"apps/GNUmakefile", "all", "make all | make -f GNUmakefile all"},
      {"Makefile.am", "all", "REZ does not know how to run 'all' of Makefile.am — type the command instead"},
      {"justfile", "dev", "just dev | just --justfile justfile dev"},
      {".justfile", "dev", "just dev | just --justfile .justfile dev"},
      {"Taskfile.yml", "dev", "task dev | task --taskfile Taskfile.yml dev"},
      {"taskfile.dist.yaml", "dev", "task dev | task --taskfile taskfile.dist.yaml dev"},
      {"Taskfile", "dev", "REZ does not know how to run 'dev' of Taskfile — type the command instead"},
      {"package.json", "dev", "The entry 'dev' of package.json | bash -ec top level"},
      {"package.json", "lint", "The entry 'lint' of package.json | bash -ec eslint"},
      {"package.json", "go", "The entry 'go' of package.json | bash -ec go run ."},
      {"package.json", "n", "package.json has no entry 'n' — choose another, or type the command"},
      {"package.json", "scripts", "package.json has no entry 'scripts' — choose another, or type the command"},
      {"ops.yaml", "serve", "The entry 'serve' of ops.yaml | bash -ec node server.js"},
      {"ops.yaml", "tidy", "The entry 'tidy' of ops.yaml | bash -ec go mod tidy"},
      {"ops.yaml", "port", "ops.yaml has no entry 'port' — choose another, or type the command"},
      {"ops.yaml", "version", "ops.yaml has no entry 'version' — choose another, or type the command"},
      {"run.sh", std::nullopt, "bash run.sh | bash " + (r / "run.sh").string()},
      {"tool.py", std::nullopt, "tool.py names no entry to run — choose the target or key inside it, or type the command"},
      {"gone/Makefile", "dev", "gone/Makefile is not in the repository — choose again"},
      {"apps", "dev", "apps is not in the repository — choose again"},
  };
  // Success is shown as the label, a bar and the arguments joined by blanks; failure as its
  // sentence alone. One expected text per case thus covers both outcomes.
  for (const auto& c : cases) {
    auto got = file_entry_command(r, c.file, c.entry);
    std::string shown;
    if (got) {
      shown = got->label + " |";
      for (const auto& a : got->argv) shown += " " + a;
    } else {
      shown = got.error().message;
    }
    EXPECT_EQ(shown, c.want) << c.file;
  }
  // The rest of the sentence is the parser's own wording, so just the part before it is compared.
  auto broken = file_entry_command(r, "broken.json", std::string("dev"));
  // Ends the test on an unexpected success, before error() is asked of a result that has none.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("broken.json could not be parsed: ")) << broken.error().message;
  auto bad = file_entry_command(r, "bad.yml", std::string("b"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("bad.yml could not be parsed: ")) << bad.error().message;
}

TEST(FileEntryCommand, FolderTexts) {
  EXPECT_EQ(normalize_folder(" ./././apps/web// "), "apps/web");
  EXPECT_EQ(normalize_folder("./"), ".");
  EXPECT_EQ(normalize_folder(""), ".");
  // Shares the letters of the folder but not a path boundary, so it must be outside.
  EXPECT_FALSE(folder_contains("apps/web2", "apps/web"));
  EXPECT_TRUE(folder_contains("apps/web/src", "apps/web"));
  EXPECT_TRUE(folder_contains("apps/web", "apps/web"));
  EXPECT_TRUE(folder_contains("anything/at/all", "."));
}

}  // namespace
}  // namespace rez::project_commands

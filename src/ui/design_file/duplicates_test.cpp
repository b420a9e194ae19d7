// The search for other design files over real folders: front matter heads,
// the folders never entered, the depth and entry limits, links and heads
// cut at 4096 bytes.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/testing.hpp"
#include "ui/design_file/design_file.hpp"

namespace rez::design_file {
namespace {

namespace fs = std::filesystem;

void put_dup_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using List = std::vector<std::string>;

TEST(DesignDuplicates, HeadsThatSayDesign) {
  struct Case {
    std::string head;
    bool design;
  } cases[] = {
      {"---\nkind: design\n---\n", true},
      {"---\r\ntitle: x\r\nkind: \"design\" # old\r\n---\r\n", true},
      {"\xEF\xBB\xBF---\nkind: 'design'\n", true},
      {"---  \nkind:design   \n", true},
      {"---\nkind: designs\n---\n", false},
      {"---\ntitle: x\n---\nkind: design\n", false},
      {"---\n...\nkind: design\n", false},
      {"---\n kind: design\n", false},
      {"# ---\nkind: design\n", false},
      {"---\nkind:\n", false},
      {"---\ntitle: x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(head_says_design(c.head), c.design) << c.head;
}

TEST(DesignDuplicates, TheSearchOverAFolder) {
  testing::TempDir t;
  const fs::path code = t.path() / "code";
  const std::string design = "---\nkind: design\n---\n# x\n";
  put_dup_file(code / "docs/design/design.mdx", design);
  EXPECT_EQ(find_duplicates(code), List{});

  put_dup_file(code / "docs/old/design.mdx", design);
  put_dup_file(code / "NOTES.MDX", design);
  put_dup_file(code / "notes/plain.mdx", "---\nkind: note\n---\n");
  put_dup_file(code / "notes/design.md", design);
  for (const char* skipped : {"node_modules", ".git", ".rez", "build", "vendor", "coverage"})
    put_dup_file(code / skipped / "d.mdx", design);
  put_dup_file(code / "a/b/c/d/e/f/six.mdx", design);       // in a folder of depth 6: read
  put_dup_file(code / "a/b/c/d/e/f/g/seven.mdx", design);   // depth 7: not entered
  // Kind after 4096 bytes of front matter is never seen.
  put_dup_file(code / "long.mdx", "---\n" + std::string(5000, '#') + "\nkind: design\n");
  // Reached only through links: passed over.
  put_dup_file(t.path() / "outside/out.mdx", design);
  fs::create_directory_symlink(t.path() / "outside", code / "linked");
  fs::create_symlink(code / "docs/old/design.mdx", code / "link.mdx");
  EXPECT_EQ(find_duplicates(code), (List{"NOTES.MDX", "a/b/c/d/e/f/six.mdx", "docs/old/design.mdx"}));
  EXPECT_EQ(find_duplicates(t.path() / "missing"), List{});
}

TEST(DesignDuplicates, TheFirstFourThousandEntriesAreAllThatIsLookedAt) {
  testing::TempDir t;
  const fs::path code = t.path() / "code";
  // 4000 entries at the top, breadth first and sorted, come before the
  // folder that holds the duplicate.
  for (int i = 0; i < 3999; ++i) put_dup_file(code / ("f" + std::to_string(10000 + i) + ".txt"), "");
  put_dup_file(code / "z/d.mdx", "---\nkind: design\n---\n");
  EXPECT_EQ(find_duplicates(code), List{});
  fs::remove(code / "f10000.txt");
  EXPECT_EQ(find_duplicates(code), List{"z/d.mdx"});
}

}  // namespace
}  // namespace rez::design_file

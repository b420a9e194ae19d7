// The list of files whose examples may run: the paths the switch takes, the
// file's form on disk, what a broken file reads as, the limit, and changes
// of one project made at the same time.
#include "artifacts/mdx_examples/allowed.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::mdx_examples {
namespace {

namespace fs = std::filesystem;

TEST(MdxExamplesAllowed, PathsTheSwitchTakes) {
  const std::string outside = " is not a path inside the project";
  struct Case {
    std::optional<std::string> in;
    std::string want;  // the normalised path, or "!" + the refusal
  } cases[] = {
      {std::nullopt, "!send path: the .mdx file's path in the project, like docs/guide.mdx"},
      {"docs/guide.mdx", "docs/guide.mdx"},
      {"./docs\\g.mdx", "docs/g.mdx"},
      {"Docs/Guide.MDX", "Docs/Guide.MDX"},    // case kept
      {"./.\\g.mdx", "!'./g.mdx'" + outside},  // only one leading "./" goes
      {"", "!path must be 1 to 400 characters"},
      {"./", "!path must be 1 to 400 characters"},
      {std::string(396, 'a') + ".mdx", std::string(396, 'a') + ".mdx"},
      {std::string(397, 'a') + ".mdx", "!path must be 1 to 400 characters"},
      {"/etc/a.mdx", "!'/etc/a.mdx'" + outside},
      {"\\\\server\\a.mdx", "!'//server/a.mdx'" + outside},
      {"C:/a.mdx", "!'C:/a.mdx'" + outside},
      {"c:a.mdx", "!'c:a.mdx'" + outside},
      {"docs/../../a.mdx", "!'docs/../../a.mdx'" + outside},
      {"docs/./a.mdx", "!'docs/./a.mdx'" + outside},
      {"docs//a.mdx", "!'docs//a.mdx'" + outside},
      {"docs/a.mdx/", "!'docs/a.mdx/'" + outside},
      {"..", "!'..'" + outside},
      {"docs/a\nb.mdx", "!'docs/a\nb.mdx'" + outside},
      {"docs/a\x7f.mdx", "!'docs/a\x7f.mdx'" + outside},
      {"docs/a\xc2\x85.mdx", "!'docs/a\xc2\x85.mdx'" + outside},
      {"docs/é.mdx", "docs/é.mdx"},
      {"docs/a.md", "!'docs/a.md' is not an .mdx file: only an .mdx file holds feedback spots"},
      {".mdx", ".mdx"},
  };
  for (const auto& c : cases) {
    auto got = check_path(c.in);
    EXPECT_EQ(got ? *got : "!" + got.error().message, c.want) << (c.in ? *c.in : "<none>");
  }
}

TEST(MdxExamplesAllowed, TheListFileIsWrittenWholeSortedAndReadForgivingly) {
  testing::TempDir root;
  fs::create_directories(root / "p1");
  auto file = file_path(root.path(), "p1");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, root / "p1/.rez/mdx-run.json");
  EXPECT_EQ(file_path(root.path(), "../x").error().message,
            "project id '../x' may only contain lowercase letters, digits, '-' and '_'");
  EXPECT_FALSE(is_allowed(root.path(), "../x", "a.mdx"));

  EXPECT_TRUE(load_allowed(*file).empty());  // missing
  ASSERT_TRUE(save_allowed(*file, {"z.mdx", "B.mdx", "a.mdx"}));
  EXPECT_EQ(testing::read_file(*file), R"({
  "format": "rez-mdx-run/1",
  "paths": [
    "B.mdx",
    "a.mdx",
    "z.mdx"
  ]
})");
  // The service's own folder in the project: private whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((root / "p1/.rez").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(is_allowed(root.path(), "p1", "a.mdx"));
  EXPECT_FALSE(is_allowed(root.path(), "p1", "A.mdx"));
  // Nothing staged is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "p1/.rez")) ++entries;
  EXPECT_EQ(entries, 1u);

  const std::pair<const char*, std::set<std::string>> broken[] = {
      {"not json", {}},
      {R"({"paths":"a.mdx"})", {}},
      {R"([1,2])", {}},
      {R"({"paths":["a.mdx",3,null,"b.mdx","a.mdx"]})", {"a.mdx", "b.mdx"}},
      {R"({"format":"other","paths":["a.mdx"]})", {"a.mdx"}},
  };
  for (const auto& [text, want] : broken) {
    testing::write_file(*file, text);
    EXPECT_EQ(load_allowed(*file), want) << text;
  }
  // A link in the file's place is not read.
  fs::remove(*file);
  testing::write_file(root / "elsewhere.json", R"({"paths":["a.mdx"]})");
  fs::create_symlink(root / "elsewhere.json", *file);
  EXPECT_TRUE(load_allowed(*file).empty());

  // A folder that cannot be made, and a file that cannot be replaced.
  testing::write_file(root / "p2", "a file where the project's folder would be");
  auto blocked = file_path(root.path(), "p2");
  EXPECT_TRUE(
      save_allowed(*blocked, {}).error().message.starts_with("cannot create " + (root / "p2/.rez").string() + ": "));
  fs::create_directories(root / "p3/.rez/mdx-run.json");
  auto occupied = file_path(root.path(), "p3");
  EXPECT_TRUE(save_allowed(*occupied, {}).error().message.starts_with("cannot write " + occupied->string() + ": "));
}

TEST(MdxExamplesAllowed, ChangesKeepTheLimitAndNeverLoseAConcurrentPath) {
  testing::TempDir root;
  fs::create_directories(root / "p1");
  // Turning off what was never on writes the (empty) list and succeeds.
  ASSERT_TRUE(change(root.path(), "p1", "never.mdx", false));
  EXPECT_TRUE(load_allowed(*file_path(root.path(), "p1")).empty());
  EXPECT_EQ(change(root.path(), "BAD", "a.mdx", true).error().status, 400);

  // 200 paths from 8 threads at once, each change a read and a write of the
  // whole list: every one of them is there at the end.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = change(root.path(), "p1", "docs/" + std::to_string(t * 25 + i) + ".mdx", true);
        EXPECT_TRUE(r) << r.error().message;
      }
    });
  for (auto& th : threads) th.join();
  const auto file = *file_path(root.path(), "p1");
  EXPECT_EQ(load_allowed(file).size(), kMaxAllowed);

  // The 201st is refused; one of the 200 again, and turning one off, are not.
  auto over = change(root.path(), "p1", "docs/new.mdx", true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 400);
  EXPECT_EQ(over.error().message, "examples are allowed in 200 files already: turn some off first");
  EXPECT_TRUE(change(root.path(), "p1", "docs/7.mdx", true));
  EXPECT_TRUE(change(root.path(), "p1", "docs/7.mdx", false));
  EXPECT_TRUE(change(root.path(), "p1", "docs/new.mdx", true));
  EXPECT_TRUE(load_allowed(file).contains("docs/new.mdx"));
  EXPECT_FALSE(load_allowed(file).contains("docs/7.mdx"));
}

}  // namespace
}  // namespace rez::mdx_examples

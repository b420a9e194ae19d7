// Artifact files under real folders with real symbolic links: the path rule,
// and writes, reads and removals that never reach outside the projects root.
#include "project/project_store/artifacts_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "base/testing/testing.hpp"

namespace af = rez::project::artifact_files;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

struct Folders {
  rez::testing::TempDir tmp;
  fs::path root = tmp / "root";
  fs::path outside = tmp / "outside";
  Folders() {
    fs::create_directories(root / "p");
    fs::create_directories(root / "q");
    fs::create_directories(outside);
    write_file(outside / "victim.md", "secret");
    fs::create_directory_symlink(outside, root / "p/out");
    fs::create_directory_symlink(root / "q", root / "p/shared");
    fs::create_symlink(outside / "victim.md", root / "p/link.md");
    fs::create_symlink(outside / "fresh.md", root / "p/dangling.md");
  }
  af::Place at(std::string_view path) const {
    auto parts = af::parts_of(path);
    EXPECT_TRUE(parts) << path;
    return af::Place{root, root / "p", parts.value_or(std::vector<std::string>{}), std::string(path)};
  }
  template <class R>
  std::string error_of(const R& r) const {
    return r ? "" : r.error().message;
  }
};

}  // namespace

TEST(ArtifactFiles, PathRule) {
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> parts;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"notes/a.md", V{"notes", "a.md"}},
      {"notes\\deep\\a.md", V{"notes", "deep", "a.md"}},
      {"a/./b//c", V{"a", "b", "c"}},
      {"plain.md", V{"plain.md"}},
      {"notes/a..b.md", std::nullopt},
      {"../up.md", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\rooted.md", std::nullopt},
      {"\\\\server\\share\\x.md", std::nullopt},
      {"C:\\x.md", std::nullopt},
      {"c:x.md", std::nullopt},
      {std::string("a\0b.md", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(af::parts_of(c.path), c.parts) << c.path;
}

TEST(ArtifactFiles, WritesStayInsideTheRootAndNeverFollowTheFileItself) {
  Folders f;
  auto w = af::write(f.at("notes\\plan.md"), "# plan");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(*w, fs::canonical(f.root) / "p/notes/plan.md");
  EXPECT_EQ(read_file(f.root / "p/notes/plan.md"), "# plan");

  // A folder link out of the root: refused, and no folder made out there.
  for (std::string_view path : {"out/x.md", "out/new/deeper/x.md"})
    EXPECT_EQ(f.error_of(af::write(f.at(path), "x")),
              "artifact path escapes the project root")
        << path;
  EXPECT_FALSE(fs::exists(f.outside / "x.md"));
  EXPECT_FALSE(fs::exists(f.outside / "new"));

  // A link in the file's place is replaced by the file; its target is untouched.
  ASSERT_TRUE(af::write(f.at("link.md"), "mine"));
  EXPECT_FALSE(fs::is_symlink(f.root / "p/link.md"));
  EXPECT_EQ(read_file(f.root / "p/link.md"), "mine");
  EXPECT_EQ(read_file(f.outside / "victim.md"), "secret");
  ASSERT_TRUE(af::write(f.at("dangling.md"), "mine"));
  EXPECT_FALSE(fs::exists(f.outside / "fresh.md"));

  // A link that stays inside the root is followed.
  ASSERT_TRUE(af::write(f.at("shared/x.md"), "q's"));
  EXPECT_EQ(read_file(f.root / "q/x.md"), "q's");

  // Nothing staged is left behind.
  for (const auto& e : fs::recursive_directory_iterator(f.root))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(ArtifactFiles, ReadsAndRemovalsAreConfinedToo) {
  Folders f;
  write_file(f.root / "p/notes/a.md", "hello");
  write_file(f.root / "q/x.md", "q's");
  ASSERT_EQ(::mkfifo((f.root / "p/pipe").c_str(), 0600), 0);
  // Reads follow no link at all, and take at most the cap.
  struct Case {
    std::string_view path;
    std::uint64_t cap;
    std::optional<std::string> text;  // none: over the cap
    std::string error;
  };
  const std::string kLink = "a symbolic link is in the way; links are not followed";
  const Case cases[] = {
      {"notes/a.md", 5, "hello", ""},
      {"notes/a.md", 4, std::nullopt, ""},
      {"link.md", 64, {}, "artifact path escapes the project root"},
      {"out/victim.md", 64, {}, "artifact path escapes the project root"},
      {"dangling.md", 64, {}, "artifact path escapes the project root"},
      {"shared/x.md", 64, {}, "read shared/x.md: " + kLink},
      {"gone.md", 64, {}, "read gone.md: No such file or directory"},
      {"no/such.md", 64, {}, "read no/such.md: No such file or directory"},
      {"notes", 64, {}, "read notes: Is a directory"},
      {"pipe", 64, {}, "read pipe: not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = af::read_capped(f.at(c.path), c.cap);
    EXPECT_EQ(f.error_of(r), c.error) << c.path;
    if (r) EXPECT_EQ(*r, c.text) << c.path;
  }

  EXPECT_EQ(f.error_of(af::remove(f.at("out/victim.md"))), "artifact path escapes the project root");
  EXPECT_TRUE(fs::exists(f.outside / "victim.md"));
  // The link goes, never what it points to.
  EXPECT_EQ(f.error_of(af::remove(f.at("link.md"))), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / "p/link.md")));
  EXPECT_EQ(read_file(f.outside / "victim.md"), "secret");
  // Missing files and missing folders are nothing to remove.
  EXPECT_EQ(f.error_of(af::remove(f.at("gone.md"))), "");
  EXPECT_EQ(f.error_of(af::remove(f.at("no/such/folder.md"))), "");
  EXPECT_EQ(f.error_of(af::remove(f.at("notes/a.md"))), "");
  EXPECT_FALSE(fs::exists(f.root / "p/notes/a.md"));
}

#include "project/project_cache/project_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/hash/hash.hpp"
#include "base/testing/testing.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"

namespace rez::project_cache {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& p, long sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::uint64_t print(const fs::path& root, std::string_view id, std::vector<std::string_view> names) {
  return files_fingerprint(root, id, std::span<const std::string_view>(names));
}

TEST(ProjectCacheWrites, CountsPerFolderAndNameAndOnlyGrow) {
  testing::TempDir t;  // folders of this test's own: the table lives for the process
  const fs::path a = t.path() / "a", b = t.path() / "b";
  EXPECT_EQ(write_count(a, "p1"), 0u);
  bump_write(a, "p1");
  EXPECT_EQ(write_count(a, "p1"), 1u);
  bump_write(a, "p1");
  bump_write(b, "p1");
  EXPECT_EQ(write_count(a, "p1"), 2u);
  EXPECT_EQ(write_count(b, "p1"), 1u);
  EXPECT_EQ(write_count(a, "p"), 0u);
  EXPECT_EQ(write_count(a, "p10"), 0u);

  // Bumps from many threads are all counted.
  const fs::path c = t.path() / "c";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&] {
      for (int j = 0; j < 500; ++j) bump_write(c, "p");
    });
  std::atomic<bool> fell{false};
  std::thread reader([&] {
    std::uint64_t last = 0;
    for (int j = 0; j < 2000; ++j) {
      const auto now = write_count(c, "p");
      if (now < last) fell = true;
      last = now;
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_FALSE(fell);
  EXPECT_EQ(write_count(c, "p"), 4000u);
}

// The writers of project files raise the project's count under the root.
TEST(ProjectCacheWrites, ProjectSavesAndCollectionWritesRaiseTheCount) {
  testing::TempDir root;
  project::Project p;
  p.meta.id = "pc-p1";
  p.meta.title = "P";
  const auto start = write_count(root.path(), "pc-p1");
  ASSERT_TRUE(project::save(root.path(), p));
  EXPECT_EQ(write_count(root.path(), "pc-p1"), start + 1) << "a project save";
  collections::note_project_write(root.path(), "pc-p1", "design");
  EXPECT_EQ(write_count(root.path(), "pc-p1"), start + 2) << "a collection write";
  EXPECT_EQ(write_count(root.path(), "pc-p2"), 0u);
}

// The bytes hashed per file, against a hasher fed by hand.
TEST(ProjectCacheFingerprint, HashesPresenceSizeSecondsAndNanoseconds) {
  testing::TempDir root;
  testing::write_file(root / "p1/state.json", "{\"a\":1}");
  set_mtime(root / "p1/state.json", 1'700'000'000, 123'456'789);
  hash::Hasher h;
  h.write_u8(1);
  h.write_u64(7);
  h.write_u8(1);
  h.write_u64(1'700'000'000);
  h.write_u32(123'456'789);
  h.write_u8(0);  // project.json is missing
  EXPECT_EQ(print(root.path(), "p1", {"state.json", "project.json"}), h.finish());

  // A time before 1970 is the byte 0 alone.
  set_mtime(root / "p1/state.json", -100, 0);
  hash::Hasher before;
  before.write_u8(1);
  before.write_u64(7);
  before.write_u8(0);
  EXPECT_EQ(print(root.path(), "p1", {"state.json"}), before.finish());

  // No names: the hash of no bytes.
  EXPECT_EQ(print(root.path(), "p1", {}), hash::Hasher().finish());
  EXPECT_EQ(print(root.path(), "p1", {}), 0xd1fba762150c532cull);
}

TEST(ProjectCacheFingerprint, MovesWithEveryListedFileAndItsOrder) {
  testing::TempDir root;
  const fs::path state = root / "p1/state.json";
  testing::write_file(state, "{}");
  testing::write_file(root / "p1/project.json", "{}");
  set_mtime(state, 1000, 0);
  const std::vector<std::string_view> names{"project.json", "state.json"};
  const auto base = print(root.path(), "p1", names);
  EXPECT_EQ(print(root.path(), "p1", names), base);
  EXPECT_NE(print(root.path(), "p1", {"state.json", "project.json"}), base);

  testing::write_file(state, "{\"x\":1}");  // a new size, the same time
  set_mtime(state, 1000, 0);
  const auto resized = print(root.path(), "p1", names);
  EXPECT_NE(resized, base);
  set_mtime(state, 1000, 1);  // one nanosecond later
  const auto touched = print(root.path(), "p1", names);
  EXPECT_NE(touched, resized);
  fs::remove(state);
  EXPECT_NE(print(root.path(), "p1", names), touched);

  // Files that are not listed change nothing.
  const auto now = print(root.path(), "p1", names);
  testing::write_file(root / "p1/tasks.json", "[]");
  EXPECT_EQ(print(root.path(), "p1", names), now);
}

TEST(ProjectCacheFingerprint, SplitLayoutNamesAreMovedToTheirPlaces) {
  testing::TempDir root;
  // p1 is split (rez.json), p2 is not; both hold the same two entries.
  for (const char* id : {"p1", "p2"}) {
    fs::create_directories(root / (std::string(id) + "/records/ask_questions"));
    testing::write_file(root / (std::string(id) + "/records/ask_questions.json"), "{\"records\":[]}");
    testing::write_file(root / (std::string(id) + "/state.json"), "{}");
  }
  testing::write_file(root / "p1/rez.json", "{}");
  const std::vector<std::string_view> names{"state.json", "records/ask_questions.json"};
  const auto split = print(root.path(), "p1", names);
  const auto plain = print(root.path(), "p2", names);
  // A question file added to the split project's folder moves its print
  // (the folder's time changes); the plain project reads the file.
  testing::write_file(root / "p1/records/ask_questions/q1.md", "---\nid: q1\n---\n");
  set_mtime(root / "p1/records/ask_questions", 2000, 0);
  EXPECT_NE(print(root.path(), "p1", names), split);
  testing::write_file(root / "p2/records/ask_questions/q1.md", "---\nid: q1\n---\n");
  set_mtime(root / "p2/records/ask_questions", 2000, 0);
  EXPECT_EQ(print(root.path(), "p2", names), plain);
  // The split project never looks at the single file.
  const auto split_now = print(root.path(), "p1", names);
  fs::remove(root / "p1/records/ask_questions.json");
  EXPECT_EQ(print(root.path(), "p1", names), split_now);
  fs::remove(root / "p2/records/ask_questions.json");
  EXPECT_NE(print(root.path(), "p2", names), plain);
}

TEST(ProjectCacheFingerprint, InvalidProjectIdsGiveZero) {
  testing::TempDir root;
  testing::write_file(root / "ok/state.json", "{}");
  EXPECT_NE(print(root.path(), "ok", {"state.json"}), 0u);
  for (std::string id : {std::string(), std::string("../ok"), std::string("Ok"), std::string("a/b"),
                         std::string(65, 'a'), std::string("a b")})
    EXPECT_EQ(print(root.path(), id, {"state.json"}), 0u) << id;
  // The owned-text form answers the same.
  const std::vector<std::string> owned{"state.json"};
  EXPECT_EQ(files_fingerprint(root.path(), "ok", std::span<const std::string>(owned)),
            print(root.path(), "ok", {"state.json"}));
}

}  // namespace
}  // namespace rez::project_cache

// Counting a PRD written by the test in a real project folder.
#include "project/prd/prd.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::prd {
namespace {

// The id and status are spliced in unescaped, so they must hold no quotes or backslashes.
std::string section(const char* id, const char* status) {
  return std::string(R"({"id":")") + id + R"(","title":"T )" + id + R"(","level":1,"status":")" + status +
         R"(","createdAt":"2026-01-01T00:00:00Z"})";
}

TEST(PrdProgress, ApprovedSectionsOfAll) {
  testing::TempDir dir;
  const auto root = dir.path();
  testing::write_file(root / "empty/prd.json", R"({"sections":[],"next":1})");
  // The status is compared exactly, so "Approved" with a capital does not count: four sections
  // with s1 and s4 matching give {2, 4}.
  testing::write_file(root / "some/prd.json", "{\"sections\":[" + section("s1", "approved") + "," +
                                                  section("s2", "draft") + "," + section("s3", "Approved") + "," +
                                                  section("s4", "approved") + "],\"next\":5}");
  testing::write_file(root / "broken/prd.json", R"({"sections":[)");
  // A project folder without a prd.json counts as an empty PRD, {0, 0}, and not as an error.
  std::filesystem::create_directories(root / "none");
  const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> cases[] = {
      {"empty", {0, 0}}, {"some", {2, 4}}, {"none", {0, 0}}};
  for (const auto& [project, want] : cases) {
    auto got = approved_progress(root, project);
    ASSERT_TRUE(got) << project << ": " << got.error().message;
    EXPECT_EQ(*got, want) << project;
  }
  // The text stops inside the sections array, so the load must fail with a message that starts
  // with the file's path.
  auto broken = approved_progress(root, "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with((root / "broken/prd.json").string() + " does not parse")) << broken.error().message;
  // Reading must leave an unparsable file exactly as it was.
  EXPECT_EQ(testing::read_file(root / "broken/prd.json"), R"({"sections":[)") << "the file is not written over";
}

}  // namespace
}  // namespace rez::prd

// The lifecycle operations' own rules: asset names and their Base64 texts,
// trash folder names, and the bodies of the routes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "project/project/asset_names.hpp"
#include "project/project/create.hpp"
#include "project/project/delete.hpp"
#include "project/project/trash.hpp"
#include "project/project/lifecycle_bodies.hpp"
#include "storedb/razud/razud.hpp"

namespace rez::project {
namespace {

namespace fs = std::filesystem;

TEST(LifecycleBodies, Cases) {
  testing::RecordCases cases;
  cases.add<CreateBody>("CreateBody").add<AssetPutBody>("AssetPutBody");
  EXPECT_GT(cases.run("src/project/project/testdata/lifecycle_bodies.txt"), 10);
  auto b = json::read<AssetPutBody>(R"({"dataBase64":"x"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ext, "jpg");
}

TEST(NewProjects, TheFirstRecord) {
  EXPECT_EQ(creation_type(std::nullopt), "coding");
  EXPECT_EQ(creation_type("woodworking"), "coding");
  EXPECT_EQ(creation_type("electronics"), "coding");
  EXPECT_EQ(creation_type("Woodworking"), "Woodworking");
  EXPECT_EQ(creation_type("general"), "general");
  const Project p = new_record("demo", "", std::string("electronics"));
  EXPECT_EQ(p.meta.id, "demo");
  EXPECT_EQ(p.meta.title, "");
  EXPECT_EQ(p.meta.project_type, "coding");
  EXPECT_EQ(p.meta.domain, "coding");
  EXPECT_EQ(p.meta.difficulty, "beginner");
  EXPECT_EQ(p.meta.version, 1u);
  EXPECT_FALSE(p.meta.archived);
  EXPECT_TRUE(p.steps.empty() && p.parts.empty() && p.artifacts.empty() && !p.branding);
  EXPECT_TRUE(p.ai.skills.empty());
  EXPECT_EQ(p.ai.mcp, std::vector<std::string>{"rez"});
}

TEST(NewProjects, PseudoProjectRecords) {
  struct Case {
    const char* id;
    const char* title;
  } cases[] = {{"__settings__", "Settings"}, {"__global__", "Global"}, {"__SETTINGS__", "Global"}};
  for (const auto& c : cases) {
    const Project p = asset_owner_label(c.id);
    EXPECT_EQ(p.meta.id, c.id);
    EXPECT_EQ(p.meta.title, c.title) << c.id;
    EXPECT_EQ(p.meta.project_type, "coding");
  }
}

TEST(AssetNames, HashAndExtension) {
  EXPECT_EQ(ids::fnv1a_text(""), "cbf29ce484222325");
  EXPECT_EQ(ids::fnv1a_text("hello"), "a430d84680aabd0b");
  EXPECT_EQ(ids::fnv1a_text("a"), "af63dc4c8601ec8c");
  for (const char* s : {"", "x", "\xff\x00", "longer text with bytes"}) {
    const std::string h = ids::fnv1a_text(s);
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_EQ(asset_id("hello", "png"), "a430d84680aabd0b.png");
  EXPECT_EQ(asset_id("hello", ".png"), "a430d84680aabd0b.png");
  EXPECT_EQ(asset_id("hello", "..jpg"), "a430d84680aabd0b.jpg");
  EXPECT_EQ(asset_id("hello", ""), "a430d84680aabd0b.");
}

TEST(AssetNames, Base64TextsAsRequestsSendThem) {
  struct Case {
    std::string in;
    std::string out;  // or the refusal
    bool ok;
  } cases[] = {
      {"aGVsbG8=", "hello", true},
      {"data:image/png;base64,aGVsbG8=", "hello", true},
      {"aGVs\nbG8=\r\n", "hello", true},
      {"a G=V s=bG8", "hello", true},
      {"aGVsbG8", "hello", true},  // no padding
      {"aGVsbG", "hell", true},    // bits left over are dropped
      {"", "", true},
      {"/+8=", "\xff\xef", true},
      {"aGV*sbG8=", "invalid base64 character: *", false},
      {"aGVs-bG8=", "invalid base64 character: -", false},
      {"aGVs\xc3\xa9", "invalid base64 character: \xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto got = decode_asset_base64(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.out) << c.in;
  }
}

TEST(AssetNames, DataUrls) {
  EXPECT_EQ(asset_content_type("a.png"), "image/png");
  EXPECT_EQ(asset_content_type("a.PNG"), "image/jpeg");
  EXPECT_EQ(asset_content_type("png"), "image/jpeg");
  EXPECT_EQ(asset_content_type(".png"), "image/png");
  EXPECT_EQ(asset_content_type("a.jpg"), "image/jpeg");
  EXPECT_EQ(asset_data_url("a.png", "hello"), "data:image/png;base64,aGVsbG8=");
  EXPECT_EQ(asset_data_url("a.jpg", ""), "data:image/jpeg;base64,");
  EXPECT_EQ(asset_data_url("a.jpg", "\xff\xef"), "data:image/jpeg;base64,/+8=");
  auto back = decode_asset_base64(asset_data_url("x.png", std::string("\0\x01\x02zz", 5)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("\0\x01\x02zz", 5));
}

// A deleted project's files are gone from where readers looked: its marks
// move on; a deletion that failed leaves them alone.
TEST(Deletion, MarksTheProjectsFilesChangedOnlyWhenItHappened) {
  testing::TempDir d;
  testing::write_file(d / "p/project.json", R"({"meta":{"id":"p","title":"P","domain":"coding"}})");
  auto gone = delete_project(d.path(), "p");
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->parent_path(), d / ".trash");
  EXPECT_EQ(razud::file_activity(d.path(), "p"), 1u);
  EXPECT_FALSE(delete_project(d.path(), "p"));
  EXPECT_EQ(razud::file_activity(d.path(), "p"), 1u);
}

TEST(TrashNames, StampLabelAndNote) {
  EXPECT_EQ(trash_stamp("2026-12-19T09:07:45Z"), "20261219090745");
  EXPECT_EQ(trash_label("/r/.rez/trash/b-20261219090745"), ".rez/trash");
  EXPECT_EQ(trash_label("/r/.trash/b-20261219090745"), ".trash");
  EXPECT_EQ(trash_label("/r/.rezz/trash/b-1"), ".trash");
  EXPECT_EQ(trash_note("/r/.trash/b-1"), "moved to .trash \u2014 delete that directory yourself to erase it for good");
}

TEST(TrashNames, ATakenNameCountsOnAndNothingIsReplaced) {
  testing::TempDir d;
  const fs::path base = d / ".trash";
  fs::create_directories(base);
  for (int i = 0; i < 3; ++i) testing::write_file(d / ("p" + std::to_string(i)) / "project.json", "{}");
  fs::create_directories(base / "p-20260101000000");  // an empty folder of that name is not taken over
  auto first = move_to_trash(d / "p0", base, "p", "20260101000000");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, base / "p-20260101000000-2");
  auto second = move_to_trash(d / "p1", base, "p", "20260101000000");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, base / "p-20260101000000-3");
  EXPECT_TRUE(fs::exists(base / "p-20260101000000-3/project.json"));
  auto gone = move_to_trash(d / "missing", base, "p", "20260101000000");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);

  // Deletions racing for one name each get their own.
  std::vector<fs::path> from;
  for (int i = 0; i < 8; ++i) {
    from.push_back(d / ("q" + std::to_string(i)));
    testing::write_file(from.back() / "project.json", "{}");
  }
  std::vector<std::thread> threads;
  std::vector<fs::path> got(from.size());
  for (std::size_t i = 0; i < from.size(); ++i)
    threads.emplace_back([&, i] {
      if (auto r = move_to_trash(from[i], base, "q", "20260101000000")) got[i] = *r;
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), from.size());
  for (const auto& p : got) EXPECT_TRUE(fs::exists(p / "project.json")) << p;
}

}  // namespace
}  // namespace rez::project

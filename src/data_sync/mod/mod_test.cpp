#include "data_sync/mod/mod.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/json/write.hpp"

namespace rez::data_sync {
namespace {

TEST(DataSyncEnv, MillisReadsDigitsWithAnOptionalPlus) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<long long> ms;
  };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},     {"+", std::nullopt},      {"-5", std::nullopt},
      {"abc", std::nullopt},   {"12x", std::nullopt},  {"1500", 1500},           {"+1500", 1500},
      {"0", 0},                {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("REZ_TEST_MILLIS");
    } else {
      setenv("REZ_TEST_MILLIS", c.value, 1);
    }
    auto got = env_millis("REZ_TEST_MILLIS");
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << (c.value ? c.value : "(unset)");
    if (c.ms) {
      EXPECT_EQ(got->count(), *c.ms) << c.value;
    }
  }
  unsetenv("REZ_TEST_MILLIS");
}

TEST(DataSyncDir, EntriesComeSortedAndAMissingFolderGivesNone) {
  auto dir = std::filesystem::temp_directory_path() / ("rez-ds-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "a");
  std::ofstream(dir / "C") << "x";
  EXPECT_EQ(read_dir_sorted(dir), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_TRUE(read_dir_sorted(dir / "missing").empty());
  std::filesystem::remove_all(dir);
}

TEST(DataSyncJson, StatusesKeepTheirKeyOrderAndSendAbsentAsNull) {
  ProjectSyncStatus p;
  p.lastCommit = "abc";
  EXPECT_EQ(json::write(to_json(p)),
            R"({"lastCheckpointAt":null,"lastCommit":"abc","state":"idle","error":null,"lastSyncAt":null,)"
            R"("lastSync":null})");
  auto s = sync_status("usb", "p1", "2026-01-01T00:00:00Z", "offline", "gone", "offline", false);
  EXPECT_EQ(json::write(to_json(s)),
            R"({"target":"usb","project":"p1","at":"2026-01-01T00:00:00Z","state":"offline","message":"gone",)"
            R"("code":"offline","pushed":false})");
}

TEST(DataSyncState, NothingHappensBeforeTheLoopStarts) {
  EXPECT_FALSE(started());
  note_change("p1");
  request_checkpoint("p1");
  EXPECT_TRUE(pending_projects().empty());
  EXPECT_EQ(status("p1").state, "idle");
  EXPECT_FALSE(checkpoint("p1", "flush").has_value());
}

}  // namespace
}  // namespace rez::data_sync

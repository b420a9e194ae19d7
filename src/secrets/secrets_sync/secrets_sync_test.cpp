// The secrets sync's state file, its tombstones and the shared names.
#include "secrets/secrets_sync/secrets_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"

namespace rez::secrets_sync {
namespace {

TEST(SecretsSyncNames, RemoteNamesAndTheirShape) {
  EXPECT_EQ(remote_name(std::nullopt, "stripe", "KEY"), "rez/global/stripe/KEY");
  EXPECT_EQ(remote_name(std::string("p1"), "gh", "T"), "rez/project:p1/gh/T");
  struct Case {
    const char* remote;
    bool ok;
    std::optional<std::string> project;
    const char* service;
    const char* name;
  };
  // In the refused rows the last three members are only fillers, since the loop skips them once
  // the shape is rejected. The third row keeps an empty project apart from no project.
  const Case cases[] = {
      {"rez/global/stripe/KEY", true, std::nullopt, "stripe", "KEY"},
      {"rez/project:p1/gh/a/b", true, std::string("p1"), "gh", "a/b"},
      {"rez/project:/gh/T", true, std::string(""), "gh", "T"},
      {"rez/global/stripe", false, std::nullopt, "", ""},
      {"rez/global//KEY", false, std::nullopt, "", ""},
      {"rez/global/stripe/", false, std::nullopt, "", ""},
      {"rez/team/stripe/KEY", false, std::nullopt, "", ""},
      {"other/global/stripe/KEY", false, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto parts = split_remote_name(c.remote);
    ASSERT_EQ(parts.has_value(), c.ok) << c.remote;
    if (!parts) continue;
    EXPECT_EQ(parts->project, c.project) << c.remote;
    EXPECT_EQ(parts->service, c.service) << c.remote;
    EXPECT_EQ(parts->name, c.name) << c.remote;
  }
}

TEST(SecretsSyncNames, OnlyUtcStampsAreRead) {
  // The date is 20820 days after 1970-01-01: 20820 * 86400 + 36000 seconds for ten o'clock is
  // 1798884000, times 1000 for milliseconds.
  EXPECT_EQ(parse_utc_stamp(" 2027-01-02T10:00:00Z "), std::optional<std::int64_t>(1798884000000));
  EXPECT_EQ(parse_utc_stamp("2027-01-02T10:00:00+00:00"), std::optional<std::int64_t>(1798884000000));
  // Another offset is refused, not converted, and a missing zone is not taken as UTC.
  EXPECT_FALSE(parse_utc_stamp("2027-01-02T10:00:00+01:00"));
  EXPECT_FALSE(parse_utc_stamp("2027-01-02T10:00:00"));
  // This text passes the check for a final "Z" and has to be turned down by the time parser.
  EXPECT_FALSE(parse_utc_stamp("yesterday Z"));
}

TEST(SecretsSyncState, DefaultsTheFileFormAndTombstones) {
  testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "cfg").c_str());
  // The "cfg" folder does not exist yet, so taking the lock has to create it before the defaults
  // come back.
  const auto none = load_state();
  EXPECT_FALSE(none.preset);
  EXPECT_FALSE(none.enabled);
  EXPECT_TRUE(none.tombstones.empty());
  EXPECT_FALSE(shares_new_entries());

  testing::write_file(state_path(), "{ not json");
  EXPECT_FALSE(read_state_file());
  testing::write_file(state_path(), R"({"preset":"custom","defaultShare":true})");
  auto partial = read_state_file();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->preset, Preset::Custom);
  EXPECT_EQ(partial->version, 1);
  EXPECT_TRUE(shares_new_entries());
  // The word's case counts, and one bad member makes the whole file unreadable, not just that
  // member.
  testing::write_file(state_path(), R"({"preset":"Custom"})");
  EXPECT_FALSE(read_state_file());

  SecretsSyncState s;
  s.preset = Preset::RezDatabase;
  s.machineId = new_machine_id();
  {
    // The inner block releases the lock before load_state() runs further down; that call takes the
    // same mutex, which is not recursive.
    StateLock held;
    ASSERT_TRUE(save_state(s));
  }
  auto doc = json::parse(testing::read_file(state_path()));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->as_object()) keys.push_back(k);
  // The order is compared as well, so moving a field in json_record() fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "preset", "label", "enabled", "defaultShare", "machineId",
                                            "lastSyncAt", "tombstones"}));
  EXPECT_TRUE(doc->find("lastSyncAt")->is_null());
  EXPECT_TRUE(doc->find("tombstones")->is_array());
  EXPECT_EQ(doc->find("preset")->as_string(), "rez-database");
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths::rez_config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string id = load_state().machineId;
  ASSERT_EQ(id.size(), 36u);
  // With groups of 8-4-4-4-12 digits, index 14 (8+1+4+1) is the version digit and index 19
  // (14+4+1) the variant digit, one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  // Many deleters at once: one tombstone per name, none lost, none doubled.
  std::vector<std::thread> deleters;
  for (int i = 0; i < 8; ++i)
    deleters.emplace_back([i] {
      // With i % 4, two threads compete for each of N0 to N3, while M0 to M7 are used once: 4 + 8
      // = 12 tombstones.
      record_tombstone("rez/global/s/N" + std::to_string(i % 4));
      record_tombstone("rez/global/s/M" + std::to_string(i));
    });
  for (auto& d : deleters) d.join();
  const auto after = load_state();
  EXPECT_EQ(after.tombstones.size(), 12u);
  // Each new tombstone rewrites the whole file, so the other members must come through all those
  // saves unchanged.
  EXPECT_EQ(after.machineId, id);
  EXPECT_EQ(after.preset, Preset::RezDatabase);
}

// The flag belongs to the whole process, so any signal already kept is taken before the counting
// starts.
TEST(SecretsSyncState, AWakeIsKeptOnce) {
  (void)take_wake();
  wake();
  wake();
  EXPECT_TRUE(take_wake());
  EXPECT_FALSE(take_wake());
}

}  // namespace
}  // namespace rez::secrets_sync

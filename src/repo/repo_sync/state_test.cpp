// The code-sync state file: every key in order when written, the defaults
// for whatever cannot be read, changes under the lock from many threads.
#include "repo/repo_sync/state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.hpp"

namespace rez::repo_sync {
namespace {

namespace fs = std::filesystem;

// Compares the written file byte for byte, with set and unset members in it, then gives the reader
// texts written by hand.
TEST(RepoSyncFile, WrittenWholeWithEveryKeyAndReadBackOrDefaulted) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "p1";
  // The folder does not exist yet: reading it gives the defaults, and the write below has to make
  // it.
  EXPECT_EQ(read(folder).state, SyncState::Idle);
  RepoSync s;
  s.want_cloud = true;
  s.state = SyncState::Failed;
  s.left_out = {{"big.bin", 9000000}};
  s.attempts = 2;
  ASSERT_TRUE(write(folder, s));
  EXPECT_EQ(testing::read_file(folder / kFileName),
            "{\n  \"wantCloud\": true,\n  \"pending\": false,\n  \"state\": \"failed\",\n  \"lastError\": null,\n"
            "  \"hint\": null,\n  \"lastPushedSha\": null,\n  \"lastPushedAt\": null,\n  \"blockedAtSha\": null,\n"
            "  \"leftOut\": [\n    {\n      \"path\": \"big.bin\",\n      \"bytes\": 9000000\n    }\n  ],\n"
            "  \"attempts\": 2,\n  \"retryAfterMs\": null\n}\n");
  const RepoSync back = read(folder);
  EXPECT_EQ(back.state, SyncState::Failed);
  EXPECT_EQ(back.left_out, s.left_out);
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename(), kFileName) << "no temporary file is left";

  // `wantCloud` serves as the probe: its default is false, so true proves that the text was
  // accepted. An unknown key is passed over, but a repeated key, a wrong type or an unknown state
  // word drops the whole record, including a good `wantCloud` beside it.
  struct Case {
    std::string text;
    bool want_cloud;
  } cases[] = {
      {R"({"wantCloud":true})", true},
      {R"({"wantCloud":true,"newerKey":[1,2]})", true},
      {R"({"wantCloud":true,"wantCloud":true})", false},
      {R"({"wantCloud":"yes"})", false},
      {R"({"wantCloud":true,"state":"sleeping"})", false},
      {"not json", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    testing::write_file(folder / kFileName, c.text);
    EXPECT_EQ(read(folder).want_cloud, c.want_cloud) << c.text;
  }
}

// First the lock under load, then what switching the cloud on and off does to a pending record.
TEST(RepoSyncFile, ChangesUnderTheLockAndTheCloudChoice) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "p2";
  std::vector<std::thread> many;
  for (int t = 0; t < 8; ++t)
    many.emplace_back([&] {
      // 8 threads with 25 changes each make 200. If reading and writing were not under one lock,
      // two threads could read the same count and one step would vanish.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(change(folder, [](RepoSync& s) { ++s.attempts; }));
    });
  for (auto& t : many) t.join();
  EXPECT_EQ(read(folder).attempts, 200u) << "no change is lost";

  // Both the flag and the state are set to pending, since switching off has to clear the two of
  // them.
  ASSERT_TRUE(change(folder, [](RepoSync& s) {
    s.pending = true;
    s.state = SyncState::Pending;
  }));
  // Switching on must leave waiting work alone; only switching off drops it.
  ASSERT_TRUE(set_want_cloud(folder, true));
  EXPECT_TRUE(read(folder).pending);
  ASSERT_TRUE(set_want_cloud(folder, false));
  const RepoSync off = read(folder);
  EXPECT_FALSE(off.want_cloud);
  EXPECT_FALSE(off.pending);
  EXPECT_EQ(off.state, SyncState::Idle);
}

}  // namespace
}  // namespace rez::repo_sync

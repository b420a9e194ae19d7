// A writer killed at random moments: after each kill the next open drops
// the dead marker, the database and its full-text index check out, every
// node file parses, a second replay changes nothing, and the current
// application generation is ready with counts that match its rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <fstream>
#include <random>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "zid/model/model.hpp"

namespace {

namespace fs = std::filesystem;

std::string reliability_one(sqlite3* d, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(d, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "NULL";
  sqlite3_finalize(st);
  return out;
}

namespace {

// Whether a process of the group still runs (zombies, which hold no lock,
// do not count).
bool reliability_group_alive(pid_t group) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}
}  // namespace

TEST(GraphReliability, KilledWritersLeaveAConsistentGraph) {
  rez::testing::TempDir tmp;
  const fs::path root = tmp.path();
  const std::string rezdev = (rez::testing::bin_dir() / "rezdev").string();
  rez::testing::write_file(root / "batch.json", R"J({"op":"apply","batch":{
    "nodes":[{"id":"file:src/a.ts","kind":"file","title":"a.ts","source":"code","updatedAt":"t"},
             {"id":"task:1","kind":"task","title":"T","source":"code","updatedAt":"t"}],
    "edges":[{"from":"file:src/a.ts","rel":"implements","to":"task:1","source":"code"}],
    "chunks":[{"nodeId":"file:src/a.ts","ord":0,"text":"See getUserById()"}]}})J");
  rez::testing::write_file(root / "gen.json", R"({"graph":{"nodes":[
    {"id":"file:src/a.ts","type":"file","name":"a.ts"},{"id":"function:src/a.ts:main","type":"function","name":"main"}],
    "edges":[{"source":"file:src/a.ts","target":"function:src/a.ts:main","type":"contains"}]}})");
  const std::string g = "'" + rezdev + "' graph '" + root.string() + "' p1 ";
  // The generation first, so even a slow pass (the sanitizer build) writes
  // one before most kills.
  const std::string loop = "i=0; while true; do i=$((i+1)); " + g + "app-generation < '" + (root / "gen.json").string() +
                           "'; " + g + "store < '" + (root / "batch.json").string() +
                           "'; echo '{\"actor\":\"agent:s1\",\"id\":\"task:t'$((i % 7))'\",\"title\":\"Run '$i'\"}' | " + g +
                           "node-set; echo '{\"actor\":\"agent:s1\",\"src\":\"task:t'$((i % 7))'\",\"rel\":\"depends_on\",\"dst\":\"task:t'$(((i + 1) % 7))'\"}' | " +
                           g + "link; " + g + "replay; done >/dev/null 2>&1";
  // One pass of the writer, timed: the kill moments are drawn across two
  // passes (at most 600 ms, so the run stays short), however slow the
  // machine is today.
  const std::string once = "i=1; " + loop.substr(loop.find("i=$((i+1)); ") + 12, loop.find("; done") - loop.find("i=$((i+1)); ") - 12);
  const auto t0 = std::chrono::steady_clock::now();
  (void)rez::testing::run_shell(once + " >/dev/null 2>&1");
  const long pass_ms = std::max<long>(
      150, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  std::mt19937 rng(20261228);
  const fs::path db = root / ".rez" / "index" / "p1" / "graph.sqlite";
  const fs::path files = root / "p1" / ".rez" / "graph";
  int generations_seen = 0;
  // Fewer rounds in the sanitizer build, where each writer start costs
  // seconds (its modules are shared libraries to bind): the rounds, not the
  // checks, are what it cannot afford.
  const int rounds = rez::testing::kTimeScale > 1 ? 12 : 50;
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % std::min<long>(2 * pass_ms, 600)));
    ::killpg(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The writer's own children die with the group, but a dying one still
    // holds its open marker's lock until it is gone: wait for the whole group.
    for (int i = 0; i < 1000 && reliability_group_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto open = rez::testing::run_shell(g + "open");
    ASSERT_EQ(open.code, 0) << open.err;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
      EXPECT_EQ(e.path().filename().string().find("-open"), std::string::npos) << "round " << round << ": " << e.path();
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &d), SQLITE_OK);
    EXPECT_EQ(reliability_one(d, "PRAGMA integrity_check"), "ok") << "round " << round;
    EXPECT_EQ(sqlite3_exec(d, "INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('integrity-check', 1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << "round " << round;
    const std::string current = reliability_one(d, "SELECT generation FROM app_current WHERE id = 1");
    if (current != "<none>") {
      ++generations_seen;
      const std::string q = "SELECT status = 'ready' AND nodes = (SELECT count(*) FROM app_node WHERE generation = " +
                            current + " AND retired = 0) AND edges = (SELECT count(*) FROM app_edge WHERE generation = " +
                            current + ") FROM app_generation WHERE id = " + current;
      EXPECT_EQ(reliability_one(d, q.c_str()), "1") << "round " << round;
    }
    sqlite3_close(d);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(files / "nodes", ec)) {
      if (!e.path().string().ends_with(".md")) continue;
      EXPECT_TRUE(rez::model::parse_node_doc(rez::testing::read_file(e.path()))) << e.path();
    }
    const auto first = rez::testing::run_shell(g + "replay");
    ASSERT_EQ(first.code, 0) << first.err;
    const auto second = rez::testing::run_shell(g + "replay");
    ASSERT_EQ(second.code, 0) << second.err;
    auto v = rez::json::parse(second.out);
    ASSERT_TRUE(v) << second.out;
    EXPECT_EQ(rez::json::write(*v->get_object()->find("changed")), "0") << "round " << round << ": " << second.out;
  }
  // The writer got far enough, often enough, for the checks to mean something.
  EXPECT_GT(generations_seen, rounds / 5);
}

}  // namespace

// The roster's view of the seat supervisor's record, read from a real file.
#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seat_supervisor/memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"

namespace sup = rez::seat_supervisor;
namespace json = rez::json;
using rez::testing::TempDir;
using rez::testing::write_file;

namespace {

// Points record_path at a test's own file for as long as the object lives. The variable belongs to
// the whole process, and the destructor removes it without restoring an earlier value.
struct RecordAt {
  explicit RecordAt(const std::string& path) { rez::env::set_process("REZ_SEAT_SUPERVISOR", path.c_str()); }
  ~RecordAt() { rez::env::unset_process("REZ_SEAT_SUPERVISOR"); }
};

// Comparing the written text checks the order of keys and the nulls as well as the values.
std::string roster() { return json::write(json::Value(sup::watched_seats())); }

}  // namespace

// The file lists w2 before w1 and the answer is the other way round, since the seats sit in a map
// sorted by name.
TEST(SeatSupervisorRecord, WatchedSeatsInNameOrderWithTheirLastDeath) {
  TempDir t;
  RecordAt at((t / "sup.json").string());
  // w1 appears twice and the later one wins: project p1 and "running", not p2 and "stopped". The
  // unknown key "note" is skipped, and the negative startedAt still reads.
  write_file(t / "sup.json", R"({"seats":{
    "w2":{"name":"w2","project":"p1","profile":"claude","kind":"claude","state":"resuming","resumes":1,
          "unit":"rez-seat-w2.scope","note":"skipped","deaths":[
      {"at":"2026-01-01T00:00:00Z","cause":"signal","reason":"killed by SIGKILL","code":-1,"signal":"SIGKILL","action":"reported"},
      {"at":"2026-01-02T00:00:00Z","cause":"oomd","reason":"oomd ended rez-seat-w2.scope","code":137,"unit":"rez-seat-w2.scope","action":"resumed"}]},
    "w1":{"name":"w1","project":"p2","profile":"codex","kind":"codex","state":"stopped"},
    "w1":{"name":"w1","project":"p1","profile":"codex","role":"worker","kind":"codex","coordinator":"lead",
          "taskRef":{"id":"t1","project":"p1"},"state":"running","pid":4242,"startedAt":-5}}})");
  // w1 shows which keys fall back: resumes 0, no unit, no deaths. For w2 the second death is the
  // last one, and the signal it lacks is written as null.
  EXPECT_EQ(roster(),
            R"([{"name":"w1","project":"p1","role":"worker","coordinator":"lead","state":"running","resumes":0,)"
            R"("unit":null,"lastDeath":null,"deaths":0},)"
            R"({"name":"w2","project":"p1","role":null,"coordinator":null,"state":"resuming","resumes":1,)"
            R"("unit":"rez-seat-w2.scope","lastDeath":{"at":"2026-01-02T00:00:00Z","cause":"oomd",)"
            R"("reason":"oomd ended rez-seat-w2.scope","code":137,"signal":null,"unit":"rez-seat-w2.scope",)"
            R"("action":"resumed"},"deaths":2}])");
}

TEST(SeatSupervisorRecord, WhatDoesNotReadIsNoSeats) {
  TempDir t;
  RecordAt at((t / "sup.json").string());
  // Asked before anything is written, so the path does not exist yet.
  EXPECT_EQ(roster(), "[]") << "missing";
  // From no text at all to a single bad field: a pid of -1 does not fit the unsigned member, and a
  // taskRef needs its project too.
  const char* texts[] = {
      "",
      "{}",
      R"({"seats":null})",
      "not json",
      R"({"seats":{"w1":{"name":"w1","project":"p1","profile":"claude","kind":"claude"}}})",  // no state
      R"({"seats":{"w1":{"name":"w1","project":"p1","profile":"claude","kind":"claude","state":"running","pid":-1}}})",
      (R"({"seats":{"w1":{"name":"w1","project":"p1","profile":"claude","kind":"claude","state":"running",)"
       R"("taskRef":{"id":"t1"}}}})"),
  };
  // Each text replaces the one before at the same path, which works because the roster reads the
  // file afresh every time.
  for (const char* text : texts) {
    write_file(t / "sup.json", text);
    EXPECT_EQ(roster(), "[]") << text;
  }
  std::filesystem::create_directories(t / "a-folder");
  // Overrides the variable while the first object still lives; from here on reads go to the
  // folder, which exists but holds no text.
  RecordAt folder((t / "a-folder").string());
  EXPECT_EQ(roster(), "[]") << "a folder";
}

TEST(SeatSupervisorRecord, ItsPlace) {
  TempDir t;
  RecordAt at((t / "sup.json").string());
  EXPECT_EQ(sup::record_path(), t / "sup.json");
  // Two spaces count as not set, so the default place is expected although the variable exists.
  RecordAt blank("  ");
  EXPECT_EQ(sup::record_path(), rez::paths::rez_config_dir() / "seat-supervisor.json");
}

// The refresh rewrites only running records whose seat is live and whose
// process changed, or that learn a unit; the file stays as it was otherwise.
TEST(SeatSupervisorRecord, RefreshTakesTheTerminalsProcessOfRunningSeats) {
  TempDir t;
  RecordAt at((t / "sup.json").string());
  // The fields all five seats share. The brace stays open so that each seat can add its name,
  // state and pid.
  const std::string seat = R"({"project":"p1","profile":"claude","kind":"claude")";
  write_file(t / "sup.json", R"({"seats":{)"
                             R"("moved":)" +
                                 seat +
                                 R"(,"name":"moved","state":"running","pid":10,"startedAt":1},)"
                                 R"("same":)" +
                                 seat +
                                 R"(,"name":"same","state":"running","pid":20,"startedAt":2},)"
                                 R"("held":)" +
                                 seat +
                                 R"(,"name":"held","state":"running","pid":30,"startedAt":3,"unit":"a.scope"},)"
                                 R"("stopped":)" +
                                 seat +
                                 R"(,"name":"stopped","state":"stopped","pid":40,"startedAt":4},)"
                                 R"("gone":)" +
                                 seat + R"(,"name":"gone","state":"running","pid":50,"startedAt":5}}})");
  // "moved" has a new pid (10 to 11), "same" and "held" keep theirs, "stopped" differs but is not
  // running, and "gone" is left out to stand for a seat with no live terminal.
  const std::map<std::string, sup::LiveSeat> live{{"moved", {"moved", 11, 1'700'000'000'999}},
                                                  {"same", {"same", 20, 9'000}},
                                                  {"held", {"held", 30, 9'000}},
                                                  {"stopped", {"stopped", 41, 9'000}}};
  const auto live_of = [&](const std::string& n) -> std::optional<sup::LiveSeat> {
    auto it = live.find(n);
    return it == live.end() ? std::nullopt : std::optional(it->second);
  };
  // Notes each pid whose unit is looked up, which shows the seats that got past the early checks.
  std::vector<std::uint32_t> asked;
  const auto no_units = [&](std::uint32_t pid) -> std::optional<std::string> {
    asked.push_back(pid);
    return std::nullopt;
  };
  sup::refresh_processes(live_of, no_units);
  // In name order: "gone" is not live, "held" has its pid and unit already, "moved" asks for 11,
  // "same" asks for 20 because it lacks a unit, and "stopped" is passed over.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{11, 20})) << "only running records not already complete";
  auto moved = sup::record("moved");
  // Ends the test here if the record is missing, before the optional is read.
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->pid, 11u);
  // 1'700'000'000'999 ms lose their last 999 when cut to seconds.
  EXPECT_EQ(moved->started_at, 1'700'000'000);
  EXPECT_EQ(moved->unit, std::nullopt);
  // A rewrite would have stored 9, from 9'000 ms, so the 2 shows that the record was left alone.
  EXPECT_EQ(sup::record("same")->started_at, 2) << "no unit and the same process: not rewritten";
  EXPECT_EQ(sup::record("held")->started_at, 3);
  EXPECT_EQ(sup::record("stopped")->pid, 40u);
  EXPECT_EQ(sup::record("gone")->pid, 50u);

  // The second round finds a unit for every pid asked. "same" now has something to learn and is
  // rewritten, its start time included.
  sup::refresh_processes(live_of, [](std::uint32_t) -> std::optional<std::string> { return "run-u7.scope"; });
  EXPECT_EQ(sup::record("same")->unit, "run-u7.scope");
  EXPECT_EQ(sup::record("same")->started_at, 9);
  EXPECT_EQ(sup::record("stopped")->unit, std::nullopt) << "a stopped record is never touched";
}

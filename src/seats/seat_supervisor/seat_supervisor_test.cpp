// The roster's view of the seat supervisor's record, read from a real file.
#include "seats/seat_supervisor/seat_supervisor.hpp"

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

struct RecordAt {
  explicit RecordAt(const std::string& path) { rez::env::set_process("REZ_SEAT_SUPERVISOR", path.c_str()); }
  ~RecordAt() { rez::env::unset_process("REZ_SEAT_SUPERVISOR"); }
};

std::string roster() { return json::write(json::Value(sup::watched_seats())); }

}  // namespace

TEST(SeatSupervisorRecord, WatchedSeatsInNameOrderWithTheirLastDeath) {
  TempDir t;
  RecordAt at((t / "sup.json").string());
  write_file(t / "sup.json", R"({"seats":{
    "w2":{"name":"w2","project":"p1","profile":"claude","kind":"claude","state":"resuming","resumes":1,
          "unit":"rez-seat-w2.scope","note":"skipped","deaths":[
      {"at":"2026-01-01T00:00:00Z","cause":"signal","reason":"killed by SIGKILL","code":-1,"signal":"SIGKILL","action":"reported"},
      {"at":"2026-01-02T00:00:00Z","cause":"oomd","reason":"oomd ended rez-seat-w2.scope","code":137,"unit":"rez-seat-w2.scope","action":"resumed"}]},
    "w1":{"name":"w1","project":"p2","profile":"codex","kind":"codex","state":"stopped"},
    "w1":{"name":"w1","project":"p1","profile":"codex","role":"worker","kind":"codex","coordinator":"lead",
          "taskRef":{"id":"t1","project":"p1"},"state":"running","pid":4242,"startedAt":-5}}})");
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
  EXPECT_EQ(roster(), "[]") << "missing";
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
  for (const char* text : texts) {
    write_file(t / "sup.json", text);
    EXPECT_EQ(roster(), "[]") << text;
  }
  std::filesystem::create_directories(t / "a-folder");
  RecordAt folder((t / "a-folder").string());
  EXPECT_EQ(roster(), "[]") << "a folder";
}

TEST(SeatSupervisorRecord, ItsPlace) {
  TempDir t;
  RecordAt at((t / "sup.json").string());
  EXPECT_EQ(sup::record_path(), t / "sup.json");
  RecordAt blank("  ");
  EXPECT_EQ(sup::record_path(), rez::paths::rez_config_dir() / "seat-supervisor.json");
}

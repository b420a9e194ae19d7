// Seats and memory: the limits a role gets from the governor, why a seat
// ended given its unit, the wait on memory pressure (a manual clock), and a
// real child held to a seat's limits that allocates past them.
#include "seats/seat_supervisor/memory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "governance/orch_governor/governor.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_supervisor {
namespace {

// These tests take the memory side from settings to explained death. Three run on tables of cases
// without a real process or real sleeping: limits by role, the cause built from a finding, and the
// wait under a hand-driven clock. The last forks a child and calls hold_seat, refresh_units,
// take_unit, probe_unit and exit_cause in the order a real end needs them. It depends on a
// writable memory cgroup and on python3, and points the governor at its own file through the
// process environment.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Each row sets all four governor fields, so a role that picked up the other role's pair would
// show. The orchestration agent row, for instance, has 1G and 2G for seats but must get 3G and 4G.
TEST(SeatMemory, LimitsComeFromTheGovernorByRole) {
  struct Case {
    const char* what;
    std::optional<std::string> role;
    std::string seat_high, seat_max, orch_high, orch_max;
    bool some;
    std::optional<std::optional<std::uint64_t>> high, max;  // absent; no limit; a size
  };
  const auto size = [](std::uint64_t b) { return std::optional<std::optional<std::uint64_t>>(b); };
  // The outer optional is filled with an empty inner one, which means "no limit". A plain nullopt
  // would empty the outer one and mean "absent" instead.
  const auto none = std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>());
  const Case cases[] = {
      {"an orchestrator with the defaults", std::string("orchestrator"), "", "", "3G", "4G", true, size(3 * kGiB), size(4 * kGiB)},
      {"an orchestration agent", std::string("orchestration-agent"), "1G", "2G", "3G", "4G", true, size(3 * kGiB), size(4 * kGiB)},
      {"an orchestrator with both off", std::string("orchestrator"), "", "", "off", "none", true, none, none},
      {"an orchestrator with both unset keeps the flag", std::string("orchestrator"), "", "", "", " ", true, {}, {}},
      {"a seat without settings", std::nullopt, "", "", "3G", "4G", false, {}, {}},
      {"a reviewer with a hard limit only", std::string("reviewer"), "", "2G", "3G", "4G", true, {}, size(2 * kGiB)},
      {"a seat whose settings are not sizes", std::nullopt, "lots", "100M", "3G", "4G", false, {}, {}},
      {"a seat with unlimited", std::nullopt, "", "Unlimited", "", "", true, {}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orch_governor::Governor g;
    g.seat_memory_high = c.seat_high;
    g.seat_memory_max = c.seat_max;
    g.orchestrator_memory_high = c.orch_high;
    g.orchestrator_memory_max = c.orch_max;
    const auto got = memory_limits_for_role(c.role, g);
    // A mismatch ends the test here, before the result is dereferenced below.
    ASSERT_EQ(got.has_value(), c.some);
    if (!got) continue;
    EXPECT_EQ(got->orchestrator, c.role && is_orchestrator_role(*c.role));
    ASSERT_EQ(got->high.has_value(), c.high.has_value());
    if (c.high) EXPECT_EQ(got->high->bytes, *c.high);
    ASSERT_EQ(got->max.has_value(), c.max.has_value());
    if (c.max) EXPECT_EQ(got->max->bytes, *c.max);
    const auto h = hold_limits(*got);
    // Absent and unlimited both come out as empty in the hold's limits, so the two cases that the
    // checks above keep apart are expected to be equal here.
    EXPECT_EQ(h.high, c.high ? *c.high : std::nullopt);
    EXPECT_EQ(h.max, c.max ? *c.max : std::nullopt);
  }
}

// The rows pair a code and signal with what the look at the unit found. The first two share code
// 137 and SIGKILL and differ in unit and finding, yet must give different causes. Where nothing
// was found, the signal or the code has to speak for itself. Reasons are compared in full, so a
// change of wording in ExitCause::reason must be made here too.
TEST(SeatMemory, TheCauseOfAnEndWeighsTheUnitAndWhatItsLookFound) {
  struct Case {
    const char* what;
    std::int32_t code;
    std::optional<std::string> signal, unit;
    UnitFinding found;
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"killed at the unit's limit", 137, std::string("SIGKILL"), std::string("rez-seat-w9.scope"), UnitFinding::OomKiller,
       "oom-killer", "the kernel's OOM killer ended a process at its scope's memory limit (rez-seat-w9.scope)"},
      {"ended by systemd-oomd", 137, std::string("SIGKILL"), std::string("run-u7.scope"), UnitFinding::Oomd, "oomd",
       "systemd-oomd ended its scope run-u7.scope under memory pressure (an out-of-memory kill, not a crash)"},
      {"killed from outside", 143, std::string("SIGTERM"), std::string("run-u7.scope"), UnitFinding::FromOutside, "signal",
       "its terminal was ended by a signal (sent to run-u7.scope from outside, systemctl --user kill)"},
      {"no unit stands as its scope", 137, std::nullopt, std::nullopt, UnitFinding::OomKiller, "oom-killer",
       "the kernel's OOM killer ended a process at its scope's memory limit (its scope)"},
      {"nothing found, a signal", -1, std::string("SIGKILL"), std::string("rez-seat-w9.scope"), UnitFinding::Nothing,
       "signal", "its terminal was ended by a signal (SIGKILL)"},
      {"nothing found, an exit", 3, std::nullopt, std::nullopt, UnitFinding::Nothing, "exit",
       "its program exited with code 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cause = exit_cause(c.code, c.signal, c.unit, c.found);
    EXPECT_EQ(cause.name(), c.name);
    EXPECT_EQ(cause.reason(), c.reason);
  }
}

// The first reading comes before any pause, so two readings above the line cost two pauses and the
// third reading ends the wait. Pressure that never falls costs 300 / 5 = 60 pauses and one
// warning.
TEST(SeatMemory, AResumeWaitsWhileThePressureIsAboveTheLineForFiveMinutesAtMost) {
  struct Case {
    const char* what;
    int above_reads;  // reads that find the pressure above the line (-1: always)
    std::uint32_t pauses;
    bool warned;
  };
  const Case cases[] = {
      {"below at once", 0, 0, false},
      {"above for two reads", 2, 2, false},
      {"above for good", -1, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log ring outlives a case, so without this a warning from an earlier case would be
    // counted again.
    logs::clear_ring();
    auto now = std::chrono::steady_clock::time_point{};
    int reads = 0;
    MemoryWait w;
    w.above = [&]() -> std::optional<std::string> {
      // With -1 the first half is false, so the pressure stays above the line however often it is
      // read. With 2, readings 0 and 1 are above and the next one is below.
      if (c.above_reads >= 0 && reads++ >= c.above_reads) return std::nullopt;
      return "memory pressure is 61.0% (some avg10), above the line of 30%: nothing new starts until it falls "
             "(systemd-oomd acts at 50%)";
    };
    // Time moves only here, by exactly the pause asked for, which makes the pause count exact and
    // the test quick.
    w.pause = [&](std::chrono::seconds s) { now += s; };
    w.now = [&] { return now; };
    EXPECT_EQ(wait_for_memory(w), c.pauses);
    std::vector<std::string> warns;
    for (const auto& e : logs::ring_snapshot())
      if (e.level == logs::Level::Warn) warns.push_back(e.message);
    if (c.warned) {
      // Must hold before the first warning is indexed below.
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0], "resuming after waiting five minutes: memory pressure is 61.0% (some avg10), above the line of "
                          "30%: nothing new starts until it falls (systemd-oomd acts at 50%)");
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

// A governor file that gives seats a 256 MiB hard limit, and a python3
// child that starts allocating (in written 8 MiB pieces) once held.
TEST(SeatMemory, ASeatHeldToItsLimitThatAllocatesPastItIsEndedAndTheCauseSaysSo) {
  if (!terminal_scope::hold_parent()) GTEST_SKIP() << "no writable memory cgroup on this machine";
  testing::TempDir t;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // governor is loaded from it.
  std::ofstream(t.path() / "gov.json") << R"({"seatMemoryMax":"256M","seatMemoryHigh":""})";
  env::set_process("REZ_ORCH_GOVERNOR", (t.path() / "gov.json").c_str());
  // The pipe holds the child back: it blocks on a read until the parent has put it under its
  // limit. Without that it could allocate before the hold exists.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate[1]);
    // Once the byte arrives the child becomes python3 and asks for 80 pieces of 8 MiB, 640 MiB in
    // all, well past the 256 MiB limit. If python3 can't be started it exits with 127, which fails
    // the signal check further down.
    char ch;
    (void)!::read(gate[0], &ch, 1);
    ::execlp("python3", "python3", "-c", "b=[]\nfor i in range(80): b.append(b'x'*(8<<20))\n", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(gate[0]);
  // The test's own process id keeps the scope names of two concurrent runs apart.
  const std::string name = "w-oom-" + std::to_string(::getpid());
  // No role means the seat settings apply, here the hard limit alone. The child is still waiting
  // at the pipe.
  const auto unit = hold_seat(name, std::nullopt, static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, "rez-seat-" + name + ".scope");
  EXPECT_EQ(scope_unit_of(static_cast<std::uint32_t>(pid)), unit) << "the record names the unit it runs in";
  // Entered while the child is alive, because its unit is looked up through its pid.
  refresh_units({{name, static_cast<std::uint32_t>(pid), 1'700'000'000'000}});
  EXPECT_EQ(hold_seat(name, std::nullopt, static_cast<std::uint32_t>(pid)), unit) << "a held seat is not held twice";
  // Opens the gate, now that the hold and the map entry are both in place.
  ASSERT_EQ(::write(gate[1], "g", 1), 1);
  ::close(gate[1]);
  int status = 0;
  // Waits for the kernel to end the child, so the count read further down already includes that
  // kill.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  const auto mapped = take_unit(name);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->first, *unit);
  // The start given above in milliseconds comes back in seconds.
  EXPECT_EQ(mapped->second, 1'700'000'000);
  EXPECT_FALSE(take_unit(name)) << "an end takes the entry out";
  // The start of 0 plays no part, since a unit held here is judged by its own count.
  const auto found = probe_unit(*unit, 0);
  EXPECT_EQ(found, UnitFinding::OomKiller);
  // 137 is 128 + 9, the usual exit code for SIGKILL.
  const auto cause = exit_cause(137, std::string("SIGKILL"), unit, found);
  EXPECT_EQ(cause.name(), "oom-killer");
  EXPECT_EQ(cause.reason(), "the kernel's OOM killer ended a process at its scope's memory limit (" + *unit + ")");
  // Released only after probe_unit has read the count from the hold.
  terminal_scope::release_hold(*unit);
  env::unset_process("REZ_ORCH_GOVERNOR");
}

}  // namespace
}  // namespace rez::seat_supervisor

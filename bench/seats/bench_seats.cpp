// Seat status, waits and keys beside their floors, in the same run:
//  - the status of a seat whose terminal holds 10,000 history rows, beside
//    the terminals API's screen read of that terminal (aim: at most 1.5x);
//  - 200 waits parked on 50 seats for 10 s (each looks every 300 ms), the
//    CPU time of their looks beside as many status builds back to back
//    (aim: at most 1.3x);
//  - POST /api/agents/:name/keys beside POST /api/terminals/:id/send of the
//    same bytes, through the control plane in this process (aim: at most
//    1.5x).
// Each pair is timed in alternate rounds on one thread a side, so a change
// of the machine's load falls on both; the ratio judged is the median of
// the rounds' own ratios. The seats' programs are `cat` in real terminals
// (an agent program cannot run here; nothing here depends on what the
// program draws). Prints the times, the ratios and the load average; exits
// 1 when a ratio is over its aim.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "seats/seats/seats.hpp"
#include "seats/seats/typing.hpp"
#include "control/api/adapter.hpp"
#include "app/control_plane/in_process.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminals/screen.hpp"

#include "aim.hpp"

namespace {

namespace seats = rez::seats;
namespace pty = rez::pty;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Two sides timed in rounds: their medians and the median of the rounds'
// own ratios (first over second).
struct Paired {
  double first = 0, second = 0, ratio = 0;
};

Paired paired(const std::vector<double>& first, const std::vector<double>& second) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < first.size(); ++i) ratios.push_back(first[i] / second[i]);
  return {median(first), median(second), median(ratios)};
}

// Two operations timed n at a time in alternate rounds, so that a change of
// the machine's load falls on both; `between` runs untimed after every
// round.
template <class F, class G, class B>
Paired paired_us(int n, F f, G g, B between, int rounds = 15) {
  std::vector<double> fs, gs;
  const auto round = [&](auto& op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) op();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    between();
    return us;
  };
  for (int r = 0; r < rounds; ++r) {
    fs.push_back(round(f));
    gs.push_back(round(g));
  }
  return paired(fs, gs);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A seat named `name` over a terminal running `cat` that printed `rows` lines.
seats::SeatEntry seat_over_cat(const std::string& name, int rows) {
  pty::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "i=0; while [ $i -lt " + std::to_string(rows) + " ]; do echo row $i of the history; i=$((i+1)); done; "
                     "printf 'READY'; exec cat"};
  spec.cols = 120;
  spec.rows = 36;
  spec.no_shell_integration = true;
  const std::string id = "seat-" + name;
  if (!pty::spawn_terminal(id, spec, false)) std::exit(2);
  for (int i = 0; i < 1000; ++i) {
    auto r = rez::terminals::read_pane_text(id, rez::terminals::ReadSource::Visible, std::nullopt);
    if (r && r->text.ends_with("READY")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  seats::SeatEntry e{name, id, "claude", "/tmp", std::nullopt, std::nullopt, std::nullopt};
  seats::register_seat(e);
  return e;
}

void report(rez::bench::Aims& aims, const char* what, const Paired& p, double aim) {
  std::printf("%-46s %10.3f vs %10.3f  ratio %.2f (aim %.1f)  load %s\n", what, p.first, p.second, p.ratio, aim,
              load_average().c_str());
  aims.at_most(what, p.ratio, aim);
}

}  // namespace

int main() {
  rez::bench::Aims aims;

  // 1. One status beside one screen read.
  {
    const auto e = seat_over_cat("bench-status", 10000);
    const auto screen = [&] {
      auto r = pty::read_lines(e.terminal_id, 0, false);
      if (!r) std::exit(3);
    };
    const auto status = [&] { (void)seats::status_json(e); };
    for (int i = 0; i < 50; ++i) screen(), status();
    report(aims, "status of a seat (us), beside a screen read", paired_us(300, status, screen, [] {}), 1.5);
    seats::stop(e.name);
  }

  // 2. 200 parked waits on 50 seats beside the status builds they make.
  // The looks run on the blocking pool, one job per beat for every seat
  // waited on; the builds run on this thread, in bursts between two beats
  // of the looks, so both sides take the same ten seconds of the machine.
  // Each side's CPU is its own threads': the builds this thread's, the
  // waits the rest of the process's.
  {
    std::vector<seats::SeatEntry> all;
    for (int i = 0; i < 50; ++i) all.push_back(seat_over_cat("bench-wait-" + std::to_string(i), 20));
    constexpr int kWaits = 200;
    constexpr std::uint64_t kParkMs = 10000;
    constexpr std::int64_t kBeatMs = 300;
    // Each wait looks once at its start and once every beat until its limit.
    constexpr int kBuilds = kWaits * static_cast<int>(kParkMs / kBeatMs + 1);
    constexpr int kBursts = static_cast<int>(kParkMs / kBeatMs) + 1;
    std::vector<double> parked_s, built_s;
    for (int round = 0; round < 3; ++round) {
      std::atomic<int> done{0};
      const double cpu0 = cpu_seconds();
      for (int i = 0; i < kWaits; ++i) {
        auto w = seats::wait_for_agent(all[i % all.size()].name, {"working"}, kParkMs);
        std::move(w).start([&](auto, std::exception_ptr) { ++done; });
      }
      const double mine0 = thread_cpu_seconds();  // the waits' starts ran here: theirs
      double built = 0;
      int made = 0;
      for (int b = 0; b < kBursts; ++b) {
        // Half a beat after the next beat of the looks.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        const auto mid = (now / kBeatMs + 1) * kBeatMs + kBeatMs / 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(mid - now));
        const int n = (kBuilds - made) / (kBursts - b);
        const double t0 = thread_cpu_seconds();
        for (int i = 0; i < n; ++i, ++made) (void)seats::status_json(all[made % all.size()]);
        built += thread_cpu_seconds() - t0;
      }
      while (done.load() < kWaits) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double parked = (cpu_seconds() - cpu0) - (thread_cpu_seconds() - mine0);
      std::printf("  round %d: waits %.3f CPU s, %d builds %.3f CPU s\n", round + 1, parked, made, built);
      parked_s.push_back(parked);
      built_s.push_back(built);
    }
    report(aims, "200 waits parked 10 s (CPU s), beside builds", paired(parked_s, built_s), 1.3);
    for (const auto& e : all) seats::stop(e.name);
  }

  // 3. Keys through the seat route beside the terminals API's send.
  {
    rez::control_plane::InProcess plane;
    const auto e = seat_over_cat("bench-keys", 20);
    constexpr int kCalls = 100;
    const auto keys_send = paired_us(
        kCalls,
        [&] {
          if (plane.call("POST", "/api/agents/bench-keys/keys", R"({"keys":["enter"]})").status != 200) std::exit(4);
        },
        [&] {
          if (plane.call("POST", "/api/terminals/seat-bench-keys/send", R"({"text":"\r"})").status != 200) std::exit(5);
        },
        [&] { rez::terminal_input::clear(e.terminal_id); });  // the next writer is another one
    // The keys route over the send: under 1 is cheaper than the floor.
    report(aims, "POST keys (us), beside a terminals send", keys_send, 1.5);
    seats::stop(e.name);
  }
  return aims.exit_code();
}

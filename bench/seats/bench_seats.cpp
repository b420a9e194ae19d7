// Seat status, waits and keys beside their floors, in the same run:
//  - the status of a seat whose terminal holds 10,000 history rows, beside
//    the terminals API's screen read of that terminal (aim: at most 1.5x);
//  - 200 waits parked on 50 seats for 10 s (each looks every 300 ms), the
//    process's CPU time beside as many status builds back to back (aim: at
//    most 1.3x);
//  - POST /api/agents/:name/keys beside POST /api/terminals/:id/send of the
//    same bytes, through the control plane in this process (aim: at most
//    1.5x).
// The seats' programs are `cat` in real terminals (an agent program cannot
// run here; nothing here depends on what the program draws). Prints the
// times and the ratios; exits 1 when a ratio is over its aim.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/seats/seats.hpp"
#include "agents/seats/typing.hpp"
#include "control/api/adapter.hpp"
#include "control/control_plane/in_process.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminals/screen.hpp"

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

// The best rounds of two operations, their rounds taken in turn so that a
// change of the machine's load falls on both; `between` runs untimed after
// every round.
template <class F, class G, class B>
std::pair<double, double> paired_us(int n, F f, G g, B between) {
  double best_f = 1e300, best_g = 1e300;
  const auto round = [&](auto& op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) op();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    between();
    return us;
  };
  for (int r = 0; r < 9; ++r) {
    best_f = std::min(best_f, round(f));
    best_g = std::min(best_g, round(g));
  }
  return {best_f, best_g};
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

bool report(const char* what, double got, double floor, double aim) {
  const double ratio = got / floor;
  std::printf("%-44s %10.2f vs %10.2f  ratio %.2f (aim %.1f)\n", what, got, floor, ratio, aim);
  return ratio <= aim;
}

}  // namespace

int main() {
  bool ok = true;

  // 1. One status beside one screen read.
  {
    const auto e = seat_over_cat("bench-status", 10000);
    const auto screen = [&] {
      auto r = pty::read_lines(e.terminal_id, 0, false);
      if (!r) std::exit(3);
    };
    const auto status = [&] { (void)seats::status_json(e); };
    for (int i = 0; i < 50; ++i) screen(), status();
    const auto [s, st] = paired_us(300, screen, status, [] {});
    ok &= report("status of a seat (us), beside a screen read", st, s, 1.5);
    seats::stop(e.name);
  }

  // 2. 200 parked waits on 50 seats beside the status builds they make.
  {
    std::vector<seats::SeatEntry> all;
    for (int i = 0; i < 50; ++i) all.push_back(seat_over_cat("bench-wait-" + std::to_string(i), 20));
    constexpr int kWaits = 200;
    constexpr std::uint64_t kParkMs = 10000;
    std::atomic<int> done{0};
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < kWaits; ++i) {
      auto w = seats::wait_for_agent(all[i % all.size()].name, {"working"}, kParkMs);
      std::move(w).start([&](auto, std::exception_ptr) { ++done; });
    }
    while (done.load() < kWaits) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double parked = cpu_seconds() - cpu0;
    // Each wait looked once at the start and once every 300 ms until the limit.
    const int builds = kWaits * static_cast<int>(kParkMs / 300 + 1);
    const double cpu1 = cpu_seconds();
    for (int i = 0; i < builds; ++i) (void)seats::status_json(all[i % all.size()]);
    const double back_to_back = cpu_seconds() - cpu1;
    ok &= report("200 waits parked 10 s (CPU s), beside builds", parked, back_to_back, 1.3);
    for (const auto& e : all) seats::stop(e.name);
  }

  // 3. Keys through the seat route beside the terminals API's send.
  {
    rez::control_plane::InProcess plane;
    const auto e = seat_over_cat("bench-keys", 20);
    constexpr int kCalls = 100;
    const auto [keys, send] = paired_us(
        kCalls,
        [&] {
          if (plane.call("POST", "/api/agents/bench-keys/keys", R"({"keys":["enter"]})").status != 200) std::exit(4);
        },
        [&] {
          if (plane.call("POST", "/api/terminals/seat-bench-keys/send", R"({"text":"\r"})").status != 200) std::exit(5);
        },
        [&] { rez::terminal_input::clear(e.terminal_id); });  // the next writer is another one
    ok &= report("POST keys (us), beside a terminals send", keys, send, 1.5);
    seats::stop(e.name);
  }
  return ok ? 0 : 1;
}

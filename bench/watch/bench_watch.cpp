// One look of the watch loop over 200 terminals with 4 output patterns each,
// after 200 new rows reached every terminal, against feeding those rows
// through the terminals' screens in the same run; and one look over 200
// terminals that printed nothing since the last one. Prints the times and
// the ratio; exits 1 when the look costs more than 0.2 of the feed or the
// idle look takes 1 ms or more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "term/grid/grid.hpp"
#include "terminals/terminal_events/watch.hpp"

#include "aim.hpp"

namespace te = rez::terminal_events;

namespace {

constexpr int kTerminals = 200, kNewRows = 200;

struct Term {
  std::unique_ptr<rez::grid::TerminalGrid> grid;
  te::WatchState watch;
};

std::string rows_text(int term, int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "\x1b[32m[%05d]\x1b[0m terminal %03d compiling src/module_%d/file_%d.cpp -O2 -Wall ... ok\r\n", i,
                  term, i % 17, i);
    s += buf;
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One look at every terminal, as the watch loop makes it.
double look_all(std::vector<Term>& terms, std::int64_t now) {
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t events = 0;
  for (auto& t : terms) {
    const te::RowsReader rows = [&t](std::uint64_t n, std::uint64_t& history, rez::vt::RowTexts& out) {
      history = t.grid->core().primary_history_lines();
      t.grid->rows_with_history(n, out);
      return true;
    };
    events += te::watch_look(t.watch, te::Look{now, now - 10, true, 0, t.grid->bytes_fed()}, rows, nullptr).size();
  }
  const double s = seconds_since(t0);
  if (events > static_cast<std::size_t>(kTerminals) * 4) std::printf("unexpected events: %zu\n", events);
  return s;
}

}  // namespace

int main() {
  te::Watchers w{std::nullopt,
                 {{"err", "error:", false, false, 10}, {"fail", "FAILED", false, true, 10},
                  {"done", "build finished in [0-9]+ s", true, false, 10}, {"warn", "warning: unused", false, false, 10}}};
  std::vector<Term> terms(kTerminals);
  for (int i = 0; i < kTerminals; ++i) {
    terms[i].grid = std::make_unique<rez::grid::TerminalGrid>(rez::grid::TerminalGrid::create(120, 32, 10000));
    auto compiled = te::compile_watchers(w);
    if (!compiled) return 2;
    te::install_watchers(terms[i].watch, w, std::move(*compiled));
    terms[i].grid->feed(rows_text(i, 0, 400));
  }
  std::int64_t now = 1'000'000'000;
  look_all(terms, now);  // the first look sees everything once

  double best_ratio = 1e9, best_feed = 0, best_look = 0, best_idle = 1e9;
  for (int round = 1; round <= 5; ++round) {
    std::vector<std::string> chunks;
    for (int i = 0; i < kTerminals; ++i) chunks.push_back(rows_text(i, 400 * round, kNewRows));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTerminals; ++i) terms[i].grid->feed(chunks[i]);
    const double feed = seconds_since(t0);
    now += 60'000;
    const double look = look_all(terms, now);
    now += 500;
    const double idle = look_all(terms, now);
    if (look / feed < best_ratio) {
      best_ratio = look / feed;
      best_feed = feed;
      best_look = look;
    }
    best_idle = std::min(best_idle, idle);
  }
  std::printf("feed %d rows into %d screens: %.3f ms\n", kNewRows, kTerminals, best_feed * 1e3);
  std::printf("one look over them (4 patterns each): %.3f ms  ratio %.3fx (aim <= 0.2x)\n", best_look * 1e3, best_ratio);
  std::printf("one look over %d idle terminals: %.3f ms (aim < 1 ms)\n", kTerminals, best_idle * 1e3);
  rez::bench::Aims aims;
  aims.at_most("one look / the feed", best_ratio, 0.2);
  aims.at_most("one look over idle terminals, ms", best_idle * 1e3, 1.0);
  return aims.exit_code();
}

// The terminal's output intake at its replay buffer's cap: 64 MiB of
// coloured log output taken through a terminal whose replay buffer is
// already full at 4 MiB (every chunk trims the oldest output and cuts it to
// a clean start) against the same intake with the limit lifted, so it never
// trims (its buffer emptied between rounds, outside the time). Both feed
// the terminal's screen and a subscriber alike; rounds alternate which goes
// first and the ratio is taken within each round (aim: at most 1.1x).
// Prints the figures; exits 1 when the aim is missed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "terminals/pty/pty.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace pty = rez::pty;

namespace {

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;
constexpr std::uint64_t kCap = 4u << 20;

// The chunks of a log: colour, numbers, accented and wide characters,
// lines of many lengths.
std::vector<std::string> log_chunks() {
  std::string all;
  all.reserve(kTotal + 256);
  for (int i = 0; all.size() < kTotal; ++i) {
    all += "\x1b[3" + std::to_string(i % 8) + "m[" + std::to_string(i) + "]\x1b[0m caf\xc3\xa9 \xe2\x9c\x93 ";
    all.append(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    all += "\r\n";
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; at < kTotal; at += kChunk) out.push_back(all.substr(at, kChunk));
  return out;
}

void open(const std::string& id) {
  pty::SpawnSpec spec;
  spec.program = "sleep";
  spec.args = {"600"};
  spec.cols = 120;
  spec.rows = 32;
  spec.no_shell_integration = true;
  if (auto info = pty::spawn_terminal(id, std::move(spec), false); !info) {
    std::fprintf(stderr, "spawn: %s\n", info.error().c_str());
    std::exit(2);
  }
}

double take_all(const std::string& id, const std::vector<std::string>& chunks) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : chunks) pty::take_output(id, c, true);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const auto chunks = log_chunks();
  const std::string capped = "bench-intake-capped", open_ended = "bench-intake-open";
  open(capped);
  open(open_ended);
  std::uint64_t seen = 0;
  for (const auto& id : {capped, open_ended})
    (void)pty::attach_output(id, [&seen](std::string_view b) { seen += b.size(); });
  // The capped buffer starts full.
  (void)take_all(capped, std::vector<std::string>(chunks.begin(), chunks.begin() + kCap / kChunk + 1));
  const auto empty_open_ended = [&] {
    pty::set_replay_limit(open_ended, 1);
    pty::take_output(open_ended, "\n", false);
    pty::set_replay_limit(open_ended, std::numeric_limits<std::uint64_t>::max());
  };
  constexpr int kRounds = 7;
  rez::bench::Turns t;
  for (int i = 0; i < kRounds; ++i) {
    empty_open_ended();
    if (i % 2 == 0) {
      t.floor_ms.push_back(take_all(open_ended, chunks));
      t.code_ms.push_back(take_all(capped, chunks));
    } else {
      t.code_ms.push_back(take_all(capped, chunks));
      t.floor_ms.push_back(take_all(open_ended, chunks));
    }
  }
  const double ratio = t.ratio();
  std::printf("64 MiB through the intake: median without trimming %.1f ms, at the 4 MiB cap %.1f ms: %.3fx "
              "(aim <= 1.1); best %.1f and %.1f ms (%.3fx); %llu bytes reached the subscribers\n",
              t.floor_median(), t.code_median(), ratio, t.floor_best(), t.code_best(), t.best_ratio(),
              static_cast<unsigned long long>(seen));
  rez::bench::Aims aims;
  aims.holds("every chunk reached the subscribers",
             seen >= 2ull * kRounds * kTotal);
  aims.at_most("intake at the replay cap / intake without trimming", ratio, 1.1);
  pty::close_all();
  return aims.exit_code();
}

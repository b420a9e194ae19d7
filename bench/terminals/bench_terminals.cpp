// Output of programs in the service's terminals against the floor of the
// same bytes drained from a bare pseudo-terminal, in the same run:
//  - one `cat` of a 64 MiB coloured log, until the terminal's screen has
//    taken every byte (aim: at least 0.8 of the bare drain's throughput);
//  - 20 `cat`s of 8 MiB at once (aim: at least 0.7);
//  - the service's CPU per MB of output against the least a reader of that
//    output can spend on this kernel: a bare reader of the same pseudo-
//    terminal that hands each read to a screen in this process, on one
//    thread (aim: at most 1.2x).
// Fifteen rounds, each taking every road once with the order flipped from one
// round to the next; each ratio is taken within its round (under the load
// of that moment) and the median of the rounds' ratios is held against the
// aim; the read calls per MB of the service and of that reader are printed
// beside it (the CPU of either follows them). Then, in a large process (a
// heap of 512 MiB touched and 64 threads parked), the time to open 20
// terminals against forkpty of the same program there (reported, no aim).
// `spawn` as the only argument runs that part alone; `one` runs only the
// service's terminal of the one cat, and `floor` only the bare reader
// feeding a screen (each for a profiler, each run's time, CPU and read
// calls per MB printed); `cpu` runs the rounds without the 20 cats and the
// starts, for the one cat's and the CPU's aims alone.
// Prints the figures; exits 1 when an aim is missed.
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "term/grid/grid.hpp"
#include "terminals/pty/pty.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
namespace pty = rez::pty;

namespace {

constexpr std::uint16_t kCols = 120, kRows = 32;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A build log with colours, `bytes` long.
std::string make_log(const fs::path& path, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 256);
  for (int i = 0; s.size() < bytes; ++i) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "\x1b[32m[%07d]\x1b[0m \x1b[1;34mcompiling\x1b[0m src/module_%d/file_%d.cpp -O2 -Wall \x1b[33mwarning\x1b[0m ok\n",
                  i, i % 37, i);
    s += line;
  }
  s.resize(bytes);
  std::ofstream(path, std::ios::binary) << s;
  return s;
}

// The floor: `cat` in a bare pseudo-terminal, read until it ends; with a
// screen, each read is fed to it as it comes.
void bare_drain(const fs::path& file, rez::grid::TerminalGrid* screen = nullptr) {
  winsize ws{kRows, kCols, 0, 0};
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      if (screen) screen->feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program has ended
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Opens a terminal of the registry running `program`; the seconds the open took.
double open_terminal(const std::string& id, std::string program, std::vector<std::string> args = {}) {
  pty::SpawnSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cols = kCols;
  spec.rows = kRows;
  spec.no_shell_integration = true;
  const double t0 = now_s();
  auto info = pty::spawn_terminal(id, std::move(spec), false);
  const double took = now_s() - t0;
  if (!info) {
    std::fprintf(stderr, "spawn: %s\n", info.error().c_str());
    std::exit(2);
  }
  return took;
}

// Waits for the end of the terminal's program. The exit is told once the
// reader has handed every byte to the screen, so the bench waits for it
// instead of polling the screen: a poll every half millisecond cost the
// process about a tenth of the CPU it measures, and took the screen's lock
// from the parser each time.
void wait_exit(const std::string& id) {
  std::promise<void> ended;
  auto exited = ended.get_future();
  (void)pty::watch_exit(id, [&ended](std::int32_t) { ended.set_value(); });
  exited.wait();
}

// The same `cat` in a terminal of the registry, until its screen took every byte.
void service_terminal(const std::string& id, const fs::path& file, std::uint64_t bytes) {
  (void)open_terminal(id, "cat", {file.string()});
  wait_exit(id);
  for (;;) {
    const auto fed = pty::with_grid(id, [](rez::grid::TerminalGrid& g) { return g.bytes_fed(); });
    if (!fed || *fed >= bytes) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  pty::close_terminal(id);
}

template <class F>
double timed(F f) {
  const double t0 = now_s();
  f();
  return now_s() - t0;
}

// Starting `true` with forkpty, until its exec went through (the end of a
// close-on-exec pipe): what every terminal's start cost with a fork. Waited
// for and drained outside the time.
double fork_start() {
  winsize ws{kRows, kCols, 0, 0};
  int master = -1, done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) std::exit(2);
  const double t0 = now_s();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execlp("true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(done[1]);
  char c;
  while (::read(done[0], &c, 1) < 0 && errno == EINTR) {
  }
  const double took = now_s() - t0;
  ::close(done[0]);
  std::vector<char> buf(4096);
  while (::read(master, buf.data(), buf.size()) > 0) {
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return took;
}

// Opening a terminal of the registry running `true`; its end is waited for
// and the terminal closed outside the time.
double service_start(const std::string& id) {
  const double took = open_terminal(id, "true");
  wait_exit(id);
  pty::close_terminal(id);
  return took;
}

// 20 starts each way in a process grown large: best of three rounds of 20,
// interleaved.
void spawn_in_large_process() {
  constexpr std::size_t kHeap = 512u << 20;
  constexpr int kThreads = 64, kStarts = 20;
  std::vector<char> heap(kHeap);
  for (std::size_t i = 0; i < kHeap; i += 4096) heap[i] = char(i);
  std::promise<void> stop;
  std::shared_future<void> stopped = stop.get_future().share();
  std::vector<std::thread> parked;
  for (int i = 0; i < kThreads; ++i) parked.emplace_back([stopped] { stopped.wait(); });
  double forked = 1e9, served = 1e9;
  for (int round = 0; round < 3; ++round) {
    double f = 0, s = 0;
    for (int i = 0; i < kStarts; ++i) f += fork_start();
    for (int i = 0; i < kStarts; ++i) s += service_start("run-start" + std::to_string(round) + "-" + std::to_string(i));
    forked = std::min(forked, f);
    served = std::min(served, s);
  }
  stop.set_value();
  for (auto& t : parked) t.join();
  std::printf("20 terminal starts with 512 MiB touched and 64 threads: forkpty %.2f ms, service terminals %.2f ms "
              "(%.2f ms each): %.2fx the forkpty time\n",
              forked * 1e3, served * 1e3, served * 1e3 / kStarts, served / forked);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The read calls the process has made, its ended threads' too: a reader of
// a pseudo-terminal spends most of its CPU per read, whatever the read brings.
double reads_made() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return 0;
}

// The time, the process's CPU and the read calls one call of f took.
struct Spent {
  double wall = 0, cpu = 0, reads = 0;
};
template <class F>
Spent spent(F f) {
  const double c0 = cpu_s(), r0 = reads_made();
  const double wall = timed(f);
  return {wall, cpu_s() - c0, reads_made() - r0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "spawn") {
    spawn_in_large_process();
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-terminals-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr std::size_t kBig = 64u << 20, kSmall = 8u << 20;
  constexpr int kMany = 20;
  // Written out and let go: a forking process that holds 64 MiB pays for
  // copying its page tables at every start.
  (void)make_log(dir / "big.log", kBig);
  (void)make_log(dir / "small.log", kSmall);
  const double mb = kBig / double(1 << 20);
  const auto tell_run = [mb](const char* road, Spent s) {
    std::printf("%s: %.3f s, CPU %.2f ms per MB, %.0f reads per MB\n", road, s.wall, s.cpu * 1e3 / mb, s.reads / mb);
  };
  // `one` as the only argument runs the service's terminal of the one cat
  // alone, a few times (for a profiler).
  if (argc == 2 && std::string(argv[1]) == "one") {
    for (int round = 0; round < 3; ++round)
      tell_run("service terminal",
               spent([&] { service_terminal("run-one" + std::to_string(round), dir / "big.log", kBig); }));
    fs::remove_all(dir);
    return 0;
  }
  // `floor` runs only the bare reader feeding a screen, the same number of
  // times: the road the service's CPU is held against, for the same profiler.
  if (argc == 2 && std::string(argv[1]) == "floor") {
    for (int round = 0; round < 3; ++round) {
      auto screen = rez::grid::TerminalGrid::create(kCols, kRows, 2000);
      tell_run("bare reader feeding a screen", spent([&] { bare_drain(dir / "big.log", &screen); }));
    }
    fs::remove_all(dir);
    return 0;
  }
  // `cpu` leaves out the 20 cats and the starts.
  const bool with_many = !(argc == 2 && std::string(argv[1]) == "cpu");

  // Each round measures every road once, back to back, so that the ratios
  // are taken between runs under the same load: the bare drain and the
  // service's terminal of one cat (throughput), the bare reader feeding a
  // screen and that same service run (CPU), then the 20 cats each way. The
  // order within a round flips every round, so neither road always goes
  // first into a warm or a cold machine; the figure of each aim is the
  // median of the rounds' ratios.
  // Fifteen: single runs here spread from 0.6x to 2x of each other, and
  // nine rounds' medians still moved by about a tenth from run to run.
  constexpr int kRounds = 15;
  std::vector<double> one_ratio, many_ratio, cpu_ratio;
  std::vector<double> bare_s, served_s, reader_s, bare_many_s, served_many_s, bare_cpu, reader_cpu, served_cpu;
  std::vector<double> reader_reads, served_reads;
  for (int round = 0; round < kRounds; ++round) {
    const auto bare_one = [&] { return spent([&] { bare_drain(dir / "big.log"); }); };
    const auto reader_one = [&] {
      auto screen = rez::grid::TerminalGrid::create(kCols, kRows, 2000);
      return spent([&] { bare_drain(dir / "big.log", &screen); });
    };
    const auto served_one = [&] {
      return spent([&] { service_terminal("run-bench" + std::to_string(round), dir / "big.log", kBig); });
    };
    const auto bare_twenty = [&] {
      return timed([&] {
        std::vector<std::thread> t;
        for (int i = 0; i < kMany; ++i) t.emplace_back([&] { bare_drain(dir / "small.log"); });
        for (auto& x : t) x.join();
      });
    };
    const auto served_twenty = [&] {
      return timed([&] {
        std::vector<std::thread> t;
        for (int i = 0; i < kMany; ++i)
          t.emplace_back([&, i] {
            service_terminal("run-many" + std::to_string(round) + "-" + std::to_string(i), dir / "small.log", kSmall);
          });
        for (auto& x : t) x.join();
      });
    };
    Spent b, r, s;
    double bm = 0, sm = 0;
    if (round % 2 == 0) {
      b = bare_one(), r = reader_one(), s = served_one();
      if (with_many) bm = bare_twenty(), sm = served_twenty();
    } else {
      s = served_one(), r = reader_one(), b = bare_one();
      if (with_many) sm = served_twenty(), bm = bare_twenty();
    }
    bare_s.push_back(b.wall), served_s.push_back(s.wall), bare_cpu.push_back(b.cpu);
    reader_s.push_back(r.wall), reader_cpu.push_back(r.cpu), served_cpu.push_back(s.cpu);
    reader_reads.push_back(r.reads), served_reads.push_back(s.reads);
    one_ratio.push_back(b.wall / s.wall);
    cpu_ratio.push_back(s.cpu / r.cpu);
    if (with_many) {
      bare_many_s.push_back(bm), served_many_s.push_back(sm);
      many_ratio.push_back(bm / sm);
    }
  }
  // The in-process floor of the CPU: the same bytes fed to one screen.
  double feed_cpu = 1e9;
  std::string big;
  {
    std::ifstream in(dir / "big.log", std::ios::binary);
    big.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (int round = 0; round < 3; ++round) {
    auto grid = rez::grid::TerminalGrid::create(kCols, kRows, 2000);
    const double c0 = cpu_s();
    for (std::size_t at = 0; at < big.size(); at += 1 << 16) grid.feed(std::string_view(big).substr(at, 1 << 16));
    feed_cpu = std::min(feed_cpu, cpu_s() - c0);
  }
  fs::remove_all(dir);

  const double one = median(one_ratio), many = median(many_ratio), cpu = median(cpu_ratio);
  const auto each = [](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += (out.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
    return out;
  };
  std::printf("%d rounds, each road once a round, the order flipped every round; figures are the medians of the "
              "rounds' ratios\n",
              kRounds);
  std::printf("one cat of 64 MiB: median bare %.3f s, service terminal %.3f s: %.2fx of the bare throughput "
              "(aim >= 0.8); rounds: %s; best %.3f s and %.3f s\n",
              median(bare_s), median(served_s), one, each(one_ratio).c_str(), least(bare_s), least(served_s));
  if (with_many)
    std::printf("20 cats of 8 MiB: median bare %.3f s, service terminals %.3f s: %.2fx (aim >= 0.7); rounds: %s; "
                "best %.3f s and %.3f s\n",
                median(bare_many_s), median(served_many_s), many, each(many_ratio).c_str(), least(bare_many_s),
                least(served_many_s));
  std::printf("CPU per MB: median service %.2f ms, bare reader feeding a screen %.2f ms: %.2fx (aim <= 1.2); "
              "rounds: %s\n",
              median(served_cpu) * 1e3 / mb, median(reader_cpu) * 1e3 / mb, cpu, each(cpu_ratio).c_str());
  std::printf("(of the floor: reading alone %.2f ms per MB, the screen's feed alone %.2f ms per MB; the floor's "
              "one cat %.3f s)\n",
              median(bare_cpu) * 1e3 / mb, feed_cpu * 1e3 / mb, median(reader_s));
  std::printf("(reads of the output per MB: median service %.0f, bare reader feeding a screen %.0f)\n",
              median(served_reads) / mb, median(reader_reads) / mb);
  if (with_many) spawn_in_large_process();
  rez::bench::Aims aims;
  aims.at_least("one cat, service / bare throughput", one, 0.8);
  if (with_many) aims.at_least("20 cats, service / bare throughput", many, 0.7);
  aims.at_most("CPU per MB, service / bare reader feeding a screen", cpu, 1.2);
  return aims.exit_code();
}

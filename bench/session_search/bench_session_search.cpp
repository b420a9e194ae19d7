// rez_bench_session_search: a first transcript search over 200 transcripts
// of about 1 MB each, beside `grep -c` of the word over the same files (the
// floor), then the same search again from the cache; prints the times and
// the ratios (aims: first <= 3x the grep, repeat <= 0.05x the first); exits
// 1 when one is missed. An argument sets another number of transcripts (a
// smaller set to run under callgrind).
//
// Each round runs grep and a first search in a fresh process (a child whose
// caches start empty, the files they would read removed) back to back, the
// one that goes first changing every round, and the aims check the median
// of the rounds' ratios: one first search alone swung between 2x and 6x of
// the grep from one run to the next with the same code, as the ~80 MB
// cache file it writes (grep writes nothing) and the memory it fills landed
// on memory the machine handed out quickly or slowly.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/session_search/search.hpp"

#include "aim.hpp"
#include "base/env/env.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time (user and system) of this process or of its finished children.
double cpu_ms(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// About 1 MB of a session: prompts, replies and tool results, one line each.
void write_transcript(const fs::path& p, int n) {
  std::ofstream out(p);
  const std::string id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + n);
  std::size_t size = 0;
  for (int i = 0; size < 1'000'000; ++i) {
    std::string line;
    if (i % 3 == 0)
      line = R"({"type":"user","sessionId":")" + id +
             R"(","cwd":"/work/p","message":{"role":"user","content":"please look at module )" + std::to_string(i) +
             R"( and fix the flaky test in the scheduler when the queue drains"}})";
    else if (i % 3 == 1)
      line = R"({"type":"assistant","message":{"content":[{"type":"text","text":"I read the scheduler and the )"
             R"(queue; the drain path races with the timer. )" +
             std::string(300, 'x') + R"( I will change the lock order."}]}})";
    else
      line = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t)" + std::to_string(i) +
             R"(","content":")" + std::string(600, 'y') + R"("}]}})";
    out << line << '\n';
    size += line.size() + 1;
  }
  if (n % 50 == 0) out << R"({"type":"user","message":{"role":"user","content":"the parser crash again"}})" << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-search-" + std::to_string(::getpid()));
  fs::create_directories(dir / "projects/-work-p");
  fs::create_directories(dir / "cache");
  rez::env::set_process("REZ_CLAUDE_PROJECTS_DIR", (dir / "projects").c_str());
  rez::env::set_process("XDG_CACHE_HOME", (dir / "cache").c_str());
  // The listing's own cache file too, not this user's.
  rez::env::set_process("REZ_CLAUDE_SESSIONS_CACHE", (dir / "listing/index.json").c_str());
  for (int n = 0; n < count; ++n) write_transcript(dir / "projects/-work-p" / ("s" + std::to_string(n) + ".jsonl"), n);

  const fs::path cache_json = rez::session_search::cache_file();
  const fs::path listing_cache = rez::claude_sessions::cache_path();
  const std::string grep_cmd = "grep -c parser " + (dir / "projects/-work-p").string() + "/*.jsonl > /dev/null";
  double grep_cpu = 0;
  auto grep = [&] {
    const double cpu0 = cpu_ms(RUSAGE_CHILDREN);
    (void)std::system(grep_cmd.c_str());
    grep_cpu += cpu_ms(RUSAGE_CHILDREN) - cpu0;
  };
  // A first search and its repeat in a child, whose caches start empty:
  // its times and CPU, and whether both answers hold every transcript and
  // the word's hits.
  struct Searched {
    double first_ms = 0, repeat_ms = 0, first_cpu = 0;
    bool answered = false;
  };
  auto search_in_child = [&]() -> Searched {
    std::error_code ec;
    fs::remove(cache_json, ec);
    fs::remove(listing_cache, ec);
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      rez::session_search::SessionSearchQuery q;
      q.q = "parser";
      q.budget_ms = 60000;
      Searched out;
      const double cpu0 = cpu_ms(RUSAGE_SELF);
      auto t = Clock::now();
      auto first = rez::session_search::run_search(q, dir);
      out.first_ms = ms_since(t);
      out.first_cpu = cpu_ms(RUSAGE_SELF) - cpu0;
      t = Clock::now();
      auto again = rez::session_search::run_search(q, dir);
      out.repeat_ms = ms_since(t);
      auto whole = [&](const auto& r) {
        if (!r) return false;
        const auto* indexed = r->find("indexed");
        const auto* sessions = indexed ? indexed->find("sessions") : nullptr;
        const auto* hits = r->find("hits");
        std::int64_t n = 0;
        return sessions && sessions->get_i64(n) && n == count && hits && hits->is_array() && !hits->as_array().empty();
      };
      out.answered = whole(first) && whole(again);
      (void)!::write(fds[1], &out, sizeof out);
      ::_exit(0);
    }
    ::close(fds[1]);
    Searched got;
    if (pid < 0 || ::read(fds[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = {};
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return got;
  };

  // One search ahead of the rounds, not counted: the first to fill this
  // much memory after the transcripts were written pays for the machine
  // handing it out, whichever side would run first.
  bool answered = search_in_child().answered;
  constexpr int kRounds = 7;
  rez::bench::Turns turns;
  std::vector<double> repeat_ms, cpus;
  for (int i = 0; i < kRounds; ++i) {
    auto timed_grep = [&] {
      const auto t = Clock::now();
      grep();
      turns.floor_ms.push_back(ms_since(t));
    };
    // The child's own clock: the fork and the wait are not the search's.
    auto timed_search = [&] {
      const Searched s = search_in_child();
      answered = answered && s.answered;
      turns.code_ms.push_back(s.first_ms);
      repeat_ms.push_back(s.repeat_ms);
      cpus.push_back(s.first_cpu);
    };
    if (i % 2 == 0) {
      timed_grep();
      timed_search();
    } else {
      timed_search();
      timed_grep();
    }
  }
  std::vector<double> repeats;
  for (std::size_t i = 0; i < repeat_ms.size(); ++i)
    repeats.push_back(turns.code_ms[i] > 0 ? repeat_ms[i] / turns.code_ms[i] : 1);
  const double repeat = rez::bench::percentile(repeats, 0.5);
  std::printf("rounds (grep -c / first search, ms):");
  for (std::size_t i = 0; i < turns.code_ms.size(); ++i) std::printf(" %.0f/%.0f", turns.floor_ms[i], turns.code_ms[i]);
  std::printf("\ngrep -c: %.1f ms median\nfirst search: %.1f ms median (median of rounds %.2fx grep, best %.2fx, "
              "aim <= 3x)\nrepeat: %.1f ms median (median of rounds %.3fx the first, aim <= 0.05x)\n",
              turns.floor_median(), turns.code_median(), turns.ratio(), turns.best_ratio(),
              rez::bench::percentile(repeat_ms, 0.5), repeat);
  // The work beside the wall time: a loaded machine stretches the wall
  // time of the search's threads far more than grep's one.
  const double first_cpu = rez::bench::percentile(cpus, 0.5), floor_cpu = grep_cpu / kRounds;
  std::printf("cpu: grep %.1f ms, first search %.1f ms on all its threads (%.2fx, medians)\n", floor_cpu, first_cpu,
              first_cpu / floor_cpu);
  if (!answered) std::printf("the search failed\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  rez::bench::Aims aims;
  aims.at_most("first search / grep -c", turns.ratio(), 3.0);
  aims.at_most("repeat / first search", repeat, 0.05);
  aims.holds("both searches answered", answered);
  return aims.exit_code();
}

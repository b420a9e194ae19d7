// rez_bench_session_search: a first transcript search over 200 transcripts
// of about 1 MB each, beside `grep -c` of the word over the same files (the
// floor), then the same search again from the cache; prints the times and
// the ratios (aims: first <= 3x the grep, repeat <= 0.05x the first); exits
// 1 when one is missed. An argument sets another number of transcripts (a
// smaller set to run under callgrind).
#include <sys/resource.h>
#include <sys/wait.h>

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
  for (int n = 0; n < count; ++n) write_transcript(dir / "projects/-work-p" / ("s" + std::to_string(n) + ".jsonl"), n);

  const double grep_cpu0 = cpu_ms(RUSAGE_CHILDREN);
  auto t = Clock::now();
  const std::string cmd = "grep -c parser " + (dir / "projects/-work-p").string() + "/*.jsonl > /dev/null";
  (void)std::system(cmd.c_str());
  const double grep_ms = ms_since(t);
  const double grep_cpu = cpu_ms(RUSAGE_CHILDREN) - grep_cpu0;

  rez::session_search::SessionSearchQuery q;
  q.q = "parser";
  q.budget_ms = 60000;
  const double cpu0 = cpu_ms(RUSAGE_SELF);
  t = Clock::now();
  auto first = rez::session_search::run_search(q, dir);
  const double first_ms = ms_since(t);
  const double first_cpu = cpu_ms(RUSAGE_SELF) - cpu0;
  t = Clock::now();
  auto again = rez::session_search::run_search(q, dir);
  const double repeat_ms = ms_since(t);

  std::printf("grep -c: %.1f ms\nfirst search: %.1f ms (%.2fx grep, aim <= 3x)\nrepeat: %.1f ms (%.3fx first, aim <= 0.05x)\n",
              grep_ms, first_ms, first_ms / grep_ms, repeat_ms, repeat_ms / first_ms);
  // The work beside the wall time: a loaded machine stretches the wall
  // time of the search's threads far more than grep's one.
  std::printf("cpu: grep %.1f ms, first search %.1f ms on all its threads (%.2fx)\n", grep_cpu, first_cpu,
              first_cpu / grep_cpu);
  if (!first || !again) std::printf("the search failed\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  rez::bench::Aims aims;
  aims.at_most("first search / grep -c", first_ms / grep_ms, 3.0);
  aims.at_most("repeat / first search", repeat_ms / first_ms, 0.05);
  aims.holds("both searches answered", first && again);
  return aims.exit_code();
}

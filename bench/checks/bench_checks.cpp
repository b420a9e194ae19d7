// The one runner of declared checks beside the least a runner can do, in
// one run:
//  - `checks::execute` of /bin/true, 200 times, beside posix_spawn and
//    waitpid of the same program 200 times (aim: at most 1.5x);
//  - a check that prints 200,000 lines, every one read and the last 200
//    kept, beside the same shell writing them to /dev/null (aim: at most
//    2x).
// The checks run plain (the environment's allow-list, no memory scope), so
// the figure is the runner's own and not that of a scope manager.
// Exits 1 when an aim is missed.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "planning/verify/check_exec.hpp"

#include "aim.hpp"
#include "rounds.hpp"

extern char** environ;

namespace {

using rez::bench::Paired;
using rez::bench::paired;
using rez::bench::seconds;

// posix_spawn and waitpid: the exit status, -1 when it could not start.
int spawn_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  namespace checks = rez::checks;
  rez::bench::Aims aims;
  const std::filesystem::path here = std::filesystem::temp_directory_path();
  const auto limit = std::chrono::milliseconds(60'000);

  // ---- /bin/true, 200 times
  bool true_ok = true;
  const Paired trues = paired(
      7,
      [&] {
        for (int i = 0; i < 200; ++i) true_ok = true_ok && spawn_wait({"/bin/true"}) == 0;
      },
      [&] {
        for (int i = 0; i < 200; ++i) {
          auto out = checks::execute(limit, {"/bin/true"}, here, {}, true, "bench");
          true_ok = true_ok && out.exit_code == 0;
        }
      });
  aims.holds("every /bin/true ended 0", true_ok);

  // ---- 200,000 lines of output
  const std::string lines = "i=0; while [ $i -lt 200000 ]; do echo \"line $i\"; i=$((i+1)); done";
  bool lines_ok = true;
  const Paired output = paired(
      5, [&] { lines_ok = lines_ok && spawn_wait({"/bin/sh", "-c", lines + " > /dev/null"}) == 0; },
      [&] {
        auto out = checks::execute(limit, {"/bin/sh", "-c", lines}, here, {}, true, "bench");
        lines_ok = lines_ok && out.exit_code == 0 && out.tail.size() == checks::kTailLines &&
                   out.tail.back() == "line 199999";
      });
  aims.holds("every line was read and the last 200 kept", lines_ok);

  std::printf("{\"trueS\":%.6f,\"trueFloorS\":%.6f,\"trueRatio\":%.3f,\"linesS\":%.6f,\"linesFloorS\":%.6f,"
              "\"linesRatio\":%.3f}\n",
              trues.b, trues.a, trues.ratio, output.b, output.a, output.ratio);
  aims.at_most("execute /bin/true x200 / posix_spawn and waitpid x200", trues.ratio, 1.5);
  aims.at_most("execute of 200,000 lines / sh to /dev/null", output.ratio, 2.0);
  return aims.exit_code();
}

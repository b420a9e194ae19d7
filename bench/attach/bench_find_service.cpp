// bench_find_service [rounds]: starts the kivd program beside it on a
// private data folder, then times desktop::find_service (the lock probe,
// kivd.json, the health probe) against a bare daemon::probe_health of the
// same port, in alternating windows of 50 calls. Prints the ratio with its
// aim (within 1.5x); exits 1 when it is missed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "lib/attach/find.hpp"
#include "service/daemon/daemon.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// POSIX has the program declare this itself. It goes to posix_spawn below, so the child starts
// with the environment as it stands at that moment.
extern char** environ;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/bench-find-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path data = dir / "data", root = dir / "root";
  fs::create_directories(root);
  // These folders must be set before the spawn, since the child takes its environment then. They
  // all lie under the temporary folder, which is removed at the end.
  rez::env::set_process("HOME", dir.c_str());
  rez::env::set_process("XDG_CONFIG_HOME", (dir / "config").c_str());
  rez::env::set_process("XDG_DATA_HOME", (dir / "share").c_str());
  rez::env::set_process("XDG_STATE_HOME", (dir / "state").c_str());
  rez::env::set_process("REZ_LOG_DIR", (dir / "logs").c_str());
  // Resolved from the running binary, so kivd is found whatever the working directory is.
  const fs::path kivd = fs::read_symlink("/proc/self/exe").parent_path() / "kivd";
  // Port 0 names no fixed port. The one in use is read back from info->port once the service is
  // found.
  std::vector<std::string> args = {kivd.string(), "--port", "0", "--data-dir", data.string(), "--root", root.string()};
  std::vector<char*> av;
  // The pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn. The closing nullptr ends the list, as argv requires.
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", av[0]);
    return 1;
  }
  std::optional<rez::daemon::DaemonInfo> info;
  // Up to 300 tries with 100 ms between them, so a slow start gets about 30 seconds plus the time
  // of the calls.
  for (int i = 0; i < 300 && !info; ++i) {
    info = rez::desktop::find_service(data, std::chrono::milliseconds(0));
    if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!info) {
    std::fprintf(stderr, "kivd did not answer\n");
    ::kill(pid, SIGTERM);
    return 1;
  }
  const auto port = info->port;
  double find_ns = 0, probe_ns = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) (void)rez::desktop::find_service(data, std::chrono::milliseconds(0));
    // One reading ends the first window and starts the second, so no time falls between them.
    auto t1 = Clock::now();
    for (int i = 0; i < 50; ++i) (void)rez::daemon::probe_health(port);
    auto t2 = Clock::now();
    find_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    probe_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  // Calls of each kind: 20 rounds give 1,000. The ratio printed and checked is that of the summed
  // times, not a mean of per-round ratios.
  const double n = rounds * 50.0;
  std::printf("find_service: %.1f us per call; probe_health: %.1f us per call; ratio %.2fx (aim: within 1.5x)\n",
              find_ns / n / 1000, probe_ns / n / 1000, find_ns / probe_ns);
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  // Reached after waitpid, so the child has ended before its folders go. With an error code a
  // failed removal does not throw and the aim is still judged.
  std::error_code ec;
  fs::remove_all(dir, ec);
  rez::bench::Aims aims;
  aims.at_most("find_service / probe_health", find_ns / probe_ns, 1.5);
  return aims.exit_code();
}

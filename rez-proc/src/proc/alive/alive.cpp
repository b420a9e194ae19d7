/*
 * Tells whether a process is running by probing its pid, then ruling out one that has ended but
 * still has an entry.
 */
#include "proc/alive/alive.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace rez::process {

namespace {

// The state letter of /proc/PID/stat: after the command's closing ')'.
bool zombie(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The last ')' is sought because the command name may itself contain one.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  return line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace

bool is_alive(std::uint32_t pid) {
  // To kill, 0 and negative pids mean process groups.
  if (pid == 0 || pid > 0x7fffffffu) return false;
  const bool exists = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  return exists && !zombie(pid);
}

}  // namespace rez::process

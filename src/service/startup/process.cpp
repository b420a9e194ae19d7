/*
 * Prepares the process at its start: descriptor limit first, then the crash hook, then a log line.
 * A refused limit does not stop the start, as process_setup drops the result.
 */
#include "service/startup/process.hpp"

#include <sys/resource.h>

#include "service/daemon/daemon.hpp"
#include "service/logs/crash.hpp"
#include "service/logs/logs.hpp"

namespace rez::startup {

void process_setup() {
  raise_descriptor_limit();
  logs::install_crash_hook(daemon::kVersion);
  logs::info_with_details("terminal-scope",
                          "this process's group is not marked for oomd: no systemd scope is set up for it");
}

bool raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur == rl.rlim_max) return true;
  rlimit want = rl;
  want.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return true;
  // An unlimited hard limit cannot be the soft one: take the kernel's most.
  want.rlim_cur = 1 << 20;
  // Only the soft limit changes, to 1048576; rlim_max is still the value read above.
  return ::setrlimit(RLIMIT_NOFILE, &want) == 0;
}

}  // namespace rez::startup

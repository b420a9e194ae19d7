#pragma once
// Small shell scripts the Razud runner's tests start, and whether a process
// they left is gone.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/testing.hpp"
#include "proc/alive/alive.hpp"

namespace rez::razud_testing {

// An executable `#!/bin/sh` script of that body in the folder; its path.
inline std::string sh_script(const std::filesystem::path& folder, const char* name, const std::string& body) {
  rez::testing::write_file(folder / name, "#!/bin/sh\n" + body);
  ::chmod((folder / name).c_str(), 0755);
  return (folder / name).string();
}

// Whether the process whose id the file holds stays alive for about 2 s. An
// ended process its new parent has not collected yet counts as gone: the
// machine's first process may collect orphans only every few seconds.
inline bool still_alive(const std::filesystem::path& pid_file) {
  const auto pid = static_cast<pid_t>(std::stol(rez::testing::read_file(pid_file)));
  for (int i = 0; i < 100; ++i) {
    if (!rez::process::is_alive(static_cast<std::uint32_t>(pid))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace rez::razud_testing

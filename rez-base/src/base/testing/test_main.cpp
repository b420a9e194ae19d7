// Every test program starts with a private home: HOME and the XDG folders
// point into a fresh temporary folder, so no test reads or writes the real
// user's files. Waits for a database that does not answer are short.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/env/env.hpp"
#include "base/testing/sanitizers.hpp"
#include "base/testing/testing.hpp"

#if defined(REZ_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Runs the tests in a private home, removed when they are done.
int run(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  rez::testing::TempDir home;
  auto set = [&](const char* name, const char* sub) {
    auto p = home.path() / sub;
    std::filesystem::create_directories(p);
    rez::env::set_process(name, p.c_str());
  };
  set("HOME", "home");
  set("XDG_CONFIG_HOME", "home/.config");
  set("XDG_DATA_HOME", "home/.local/share");
  set("XDG_STATE_HOME", "home/.local/state");
  set("XDG_CACHE_HOME", "home/.cache");
  rez::env::unset_process("REZ_DATA_DIR");
  rez::env::unset_process("REZ_PROJECTS_DIR");
  rez::env::unset_process("REZ_API_PORT");
  rez::env::unset_process("MACHINE_TOKEN");
  rez::env::unset_process("REZ_MACHINE_TOKEN");
  // A database that does not answer is given up on after 300 ms instead of
  // the service's 10 s; the test of the full wait sets its own.
  rez::env::set_process("REZ_DB_CONNECT_WAIT_MS", "300");
  return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // The program ends as the service does: threads a test left running (the
  // runtime's io threads finishing a request, a pool job) are not waited for,
  // and the process's statics are never destroyed under them. The leak check
  // of the end of the process runs here, since that end is skipped.
#if defined(REZ_ADDRESS_SANITIZER)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

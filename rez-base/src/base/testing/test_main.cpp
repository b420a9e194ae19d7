// Every test program starts with a private home: HOME and the XDG folders
// point into a fresh temporary folder, so no test reads or writes the real
// user's files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  rez::testing::TempDir home;
  auto set = [&](const char* name, const char* sub) {
    auto p = home.path() / sub;
    std::filesystem::create_directories(p);
    setenv(name, p.c_str(), 1);
  };
  set("HOME", "home");
  set("XDG_CONFIG_HOME", "home/.config");
  set("XDG_DATA_HOME", "home/.local/share");
  set("XDG_STATE_HOME", "home/.local/state");
  set("XDG_CACHE_HOME", "home/.cache");
  unsetenv("REZ_DATA_DIR");
  unsetenv("REZ_PROJECTS_DIR");
  unsetenv("REZ_API_PORT");
  unsetenv("MACHINE_TOKEN");
  unsetenv("REZ_MACHINE_TOKEN");
  return RUN_ALL_TESTS();
}

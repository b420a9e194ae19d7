#pragma once
// For the kivd tests of remote access: a configuration folder whose
// remote.json (0600, in a 0700 folder) says to serve on a free port, for a
// kivd to start serving from. Test code only.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::remote_testing {

struct ServingConfig {
  rez::testing::TempDir dir;
  std::uint16_t port = kivd_fixture::free_port();
  ServingConfig() {
    const std::filesystem::path file = dir.path() / "rez-zevireru/remote.json";
    rez::testing::write_file(file, R"({"hostId":"abcdefgh","hostName":"test","serve":{"enabled":true,"port":)" +
                                       std::to_string(port) + R"(}})");
    ::chmod(file.parent_path().c_str(), 0700);
    ::chmod(file.c_str(), 0600);
  }
  std::string home() const { return dir.path().string(); }
  // The line kivd prints once it serves there.
  std::string serving_line() const { return "[remote] serving on http://127.0.0.1:" + std::to_string(port) + "\n"; }
};

}  // namespace rez::remote_testing

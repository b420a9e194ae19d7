#pragma once
// The real doz_irodaz on port 0 over a root, for the tests of the graph
// routes on the real kivd: started in a job of its own, killed with its tree
// when the value goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/testing.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::graph_api_test {

struct GraphService {
  launch::Spawned run;
  explicit GraphService(const std::filesystem::path& root) {
    launch::Command c((rez::testing::bin_dir() / "doz_irodaz").string(), {"--root", root.string(), "--port", "0"});
    // Its log (standard error) goes on a file beside its folder, so a test
    // that meets an answer it did not expect can show what the service said.
    std::filesystem::create_directories(root / ".rez");
    const int log = ::open(log_file(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    c.err = log >= 0 ? launch::Stdio::Fd : launch::Stdio::Null;
    c.fds[2] = log;
    c.out = launch::Stdio::Null;
    auto s = launch::spawn_in_job_blocking(c);
    if (log >= 0) ::close(log);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (s) run = std::move(*s);
  }
  ~GraphService() { (void)launch::kill_tree(run.job); (void)run.child.wait(); }
  GraphService(const GraphService&) = delete;
  GraphService& operator=(const GraphService&) = delete;
  static std::filesystem::path log_file(const std::filesystem::path& root) {
    return root / ".rez/graph-service-test.log";
  }
  // The log lines of every service started over root that are errors.
  static std::string errors(const std::filesystem::path& root) {
    std::string out;
    for (const auto& l : rez::testing::read_lines(log_file(root)))
      if (l.find("\"level\":\"error\"") != std::string::npos) out += l + "\n";
    return out;
  }
  // True once the service wrote its port and token files under the root.
  static bool wait_port(const std::filesystem::path& root) {
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (std::filesystem::exists(root / ".rez/zavava/port", ec) &&
          std::filesystem::exists(root / ".rez/zavava/token", ec))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

}  // namespace rez::graph_api_test

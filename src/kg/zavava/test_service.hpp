#pragma once
// Tests only: the real code-graph service (doz_irodaz from the build's
// program folder) on a free port of the given projects root, stopped with
// the fixture.
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/testing/testing.hpp"
#include "kg/zavava/zavava.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::zavava::testing_service {

class RealService {
 public:
  explicit RealService(const std::filesystem::path& root) : root_(root) { start(); }
  ~RealService() { stop(); }
  RealService(const RealService&) = delete;
  RealService& operator=(const RealService&) = delete;

  // Starts the service and waits until its health probe names this root.
  bool start() {
    launch::Command cmd;
    cmd.program = (rez::testing::bin_dir() / "doz_irodaz").string();
    cmd.args = {"--root", root_.string(), "--port", "0"};
    cmd.out = launch::Stdio::Null;
    cmd.err = launch::Stdio::Null;
    auto s = launch::spawn_in_job_blocking(cmd);
    if (!s) return false;
    child_ = std::move(*s);
    ZavavaClient probe(root_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(root_ / ".rez/zavava/token") && is_up(probe)) return up_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void stop() {
    if (!child_) return;
    (void)launch::kill_tree(child_->job);
    (void)child_->child.wait();
    child_.reset();
    up_ = false;
  }
  bool up() const { return up_; }

 private:
  std::filesystem::path root_;
  std::optional<launch::Spawned> child_;
  bool up_ = false;
};

}  // namespace rez::zavava::testing_service

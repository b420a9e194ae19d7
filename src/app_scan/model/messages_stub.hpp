#pragma once
// The scanner tests' stand-in for Anthropic's messages API on loopback
// (testdata/messages-stub.py, started as a child of its own): the port it
// listens on, the mode file that picks its answers, and the requests it
// logged. Needs REZ_SCAN_MODEL_TESTDATA, the folder of the script in the
// source tree.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::testing {

struct MessagesStub {
  TempDir dir;
  std::filesystem::path log = dir / "stub.log";
  std::optional<launch::Spawned> child;
  std::string port;
  MessagesStub() {
    launch::Command c((source_dir() / REZ_SCAN_MODEL_TESTDATA "/messages-stub.py").string(), {log.string()});
    c.out = launch::Stdio::Pipe;
    auto spawned = launch::spawn_in_job_blocking(c);
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    char ch;
    while (::read(child->child.stdout_fd(), &ch, 1) == 1 && ch != '\n') port += ch;
  }
  ~MessagesStub() { stop(); }
  MessagesStub(const MessagesStub&) = delete;
  MessagesStub& operator=(const MessagesStub&) = delete;
  void stop() {
    if (!child) return;
    (void)launch::kill_tree(child->job);
    (void)child->child.wait();
    child.reset();
  }
  // "" (the usual answers), "slow" or "error": see the script.
  void mode(const std::string& m) const { write_file(dir / "mode", m); }
  std::vector<json::Value> seen() const {
    std::vector<json::Value> out;
    for (const auto& line : read_lines(log))
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
};

}  // namespace rez::testing

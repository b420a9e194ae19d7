#pragma once
// For tests: a loopback stand-in written as a Python script, run as a real
// child process. Its first argument is a temporary state folder (its
// switches and its request log, log.jsonl, live there), then the test's own;
// it prints the port it listens on as its first line. Stopped when it goes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"

namespace rez::testing {

class ScriptStandIn {
 public:
  // `prepare` lays out the state folder before the script starts.
  explicit ScriptStandIn(const std::filesystem::path& script, std::vector<std::string> extra = {},
                         const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    if (prepare) prepare(dir_.path());
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {"python3", script.string(), dir_.path().string()};
    for (auto& a : extra) args.push_back(std::move(a));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~ScriptStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptStandIn(const ScriptStandIn&) = delete;
  ScriptStandIn& operator=(const ScriptStandIn&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Every request so far, oldest first, as the script logged it.
  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
  void clear_log() const { std::filesystem::remove(dir_.path() / "log.jsonl"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rez::testing

#pragma once
// For tests: the loopback S3 stand-in (testdata/s3_stand_in.py) as a real
// child process with its own state folder, its request log, its objects and
// its refusal switches.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"

namespace rez::s3_stand_in {

class StandIn {
 public:
  // The secret it checks signatures with, and the buckets it starts with.
  explicit StandIn(const std::string& secret, std::vector<std::string> buckets = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script = (testing::source_dir() / "src/files/file_storage/testdata/s3_stand_in.py").string();
    std::vector<std::string> args = {"python3", script, dir_.path().string(), secret};
    for (auto& b : buckets) args.push_back(b);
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
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request so far: {method, path, query, authorization, bytes, signed}.
  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
  // "METHOD path[?query]" of every request so far.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& v : log()) {
      std::string q = v.find("query")->as_string();
      out.push_back(v.find("method")->as_string() + " " + v.find("path")->as_string() + (q.empty() ? "" : "?" + q));
    }
    return out;
  }
  void clear_log() const { std::filesystem::remove(dir_.path() / "log.jsonl"); }
  // "deny_writes", "deny_list" or "deny_create" on or off.
  void set(const std::string& sw, bool on) const {
    if (on)
      testing::write_file(dir_.path() / sw, "");
    else
      std::filesystem::remove(dir_.path() / sw);
  }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rez::s3_stand_in

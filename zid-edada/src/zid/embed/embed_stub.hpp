#pragma once
// For tests: embed_stub.py on a loopback port, its requests read back from
// its log (one JSON object a line: method, path, headers, body).
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::embed {

class EmbedStub {
 public:
  EmbedStub() {
    const std::string cmd = "exec python3 '" +
                            (rez::testing::source_dir() / "zid-edada/src/zid/embed/embed_stub.py").string() + "' '" +
                            log().string() + "'";
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) port_ = 0;
  }
  ~EmbedStub() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  EmbedStub(const EmbedStub&) = delete;
  EmbedStub& operator=(const EmbedStub&) = delete;
  // The address whose first path segment picks the stub's behaviour.
  std::string url(const std::string& mode) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode; }
  std::filesystem::path log() const { return dir_.path() / "requests.jsonl"; }
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    if (!std::filesystem::exists(log())) return out;
    for (const auto& line : rez::testing::read_lines(log())) out.push_back(*json::parse(line));
    return out;
  }
  int port() const { return port_; }

 private:
  rez::testing::TempDir dir_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace rez::embed

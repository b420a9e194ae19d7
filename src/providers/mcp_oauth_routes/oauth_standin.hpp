#pragma once
// For tests: the loopback stand-in of the identity providers and their MCP
// servers (testdata/oauth_standin.py) as a real child process in a
// temporary folder, with its request log and its answer switches.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"

namespace rez::oauth_standin {

class StandIn {
 public:
  StandIn() {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script =
        (testing::source_dir() / "src/providers/mcp_oauth_routes/testdata/oauth_standin.py").string();
    const std::string state = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), state.c_str(), static_cast<char*>(nullptr));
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

  // Every request so far, oldest first: {method, path, query, headers, body}.
  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
  // The requests to one path.
  std::vector<json::Value> log_of(const std::string& path) const {
    std::vector<json::Value> out;
    for (auto& e : log())
      if (e.as_object().find("path")->as_string() == path) out.push_back(e);
    return out;
  }
  // The token endpoint's answer fixed to this JSON object (its "status" the
  // answer's status), or the stand-in's own tokens again.
  void token_answer(const std::string& json) const { testing::write_file(dir_.path() / "token", json); }
  void normal_tokens() const { std::filesystem::remove(dir_.path() / "token"); }
  void token_delay(double seconds) const { testing::write_file(dir_.path() / "token_delay", std::to_string(seconds)); }
  // Whether the reader of the event stream asked from `last_event_id` has gone away.
  bool stream_closed(const std::string& last_event_id) const {
    return std::filesystem::exists(dir_.path() / ("stream_closed_" + last_event_id));
  }
  void mcp_status(int status) const { testing::write_file(dir_.path() / "mcp_status", std::to_string(status)); }
  void tools(const std::string& json) const { testing::write_file(dir_.path() / "tools.json", json); }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rez::oauth_standin

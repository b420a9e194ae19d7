#pragma once
// The window tests' small loopback HTTP server: answers each request with
// what the handler gives and keeps every request head it saw.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::shell::testing {

// Runs a bash script under a new X server (xvfb-run, a display of its own)
// and a private D-Bus session, with a fake xdg-open first on PATH (it logs
// to $T/opened.log what it was asked to open: no browser exists here), a
// private HOME under dir, the page's console on standard output, and BIN
// (the programs) and T (dir) set; extra_env is more NAME=VALUE words.
rez::testing::Ran under_x(const rez::testing::TempDir& dir, const std::string& script,
                          const std::string& extra_env = "");

// Bash helpers for those scripts: wait_for FILE TEXT SECONDS, windows (how
// many "Rez Zevireru" windows there are), stop PID (SIGTERM, then
// stop_status= and stop_ms= lines).
extern const char* const kScriptHelpers;

// The "name=value" lines of a script's output (no space before the '='),
// as a map; a later line of a name wins.
std::map<std::string, std::string> keyed(const std::string& out);

struct Reply {
  std::string status = "200 OK";
  std::string content_type = "text/plain";
  std::string body;
};

class Loopback {
 public:
  // handler gets the request's first line and its whole head.
  explicit Loopback(std::function<Reply(const std::string& line, const std::string& head)> handler);
  ~Loopback();
  int port() const { return port_; }
  std::vector<std::string> heads() const;

 private:
  void serve();
  std::function<Reply(const std::string&, const std::string&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace rez::shell::testing

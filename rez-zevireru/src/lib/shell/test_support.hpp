#pragma once
// The window tests' small loopback HTTP server: answers each request with
// what the handler gives and keeps every request head it saw.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rez::shell::testing {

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

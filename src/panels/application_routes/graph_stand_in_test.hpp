#pragma once
// Tests only: a loopback stand-in for the code-graph service of a projects
// root. It writes the service's port and token files as the service does
// (its own folder 0700, the files 0600) and answers each GET on a kept
// connection: 401 for another token, else 200 with the path it was asked
// for, {"protocol":1,"node":{"id":"<path>"}}. Held, it reads requests and
// answers none until let go.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::application_routes::testing_stand_in {

class GraphStandIn {
 public:
  GraphStandIn(std::filesystem::path root, std::string token) : root_(std::move(root)), token_(std::move(token)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 256) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
    const std::filesystem::path dir = root_ / ".rez" / "zavava";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(root_ / ".rez", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    write_files();
    loop_ = std::thread([this] { serve(); });
  }
  ~GraphStandIn() { stop(); }
  GraphStandIn(const GraphStandIn&) = delete;
  GraphStandIn& operator=(const GraphStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  // The service restarted with a new token on the same port: the token it
  // takes and its file change at once.
  void set_token(std::string token) {
    {
      std::lock_guard lk(mu_);
      token_ = std::move(token);
    }
    write_files();
  }
  void hold() { held_ = true; }
  void let_go() {
    held_ = false;
    poke();
  }
  // The requests read so far, and those refused for their token.
  int requests() const { return requests_; }
  int refused() const { return refused_; }
  // Closes every connection and the listener; the files stay.
  void stop() {
    if (!loop_.joinable()) return;
    stopping_ = true;
    poke();
    loop_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void write_files() {
    const std::filesystem::path dir = root_ / ".rez" / "zavava";
    std::string token;
    {
      std::lock_guard lk(mu_);
      token = token_;
    }
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"port", std::to_string(port_) + "\n"},
                                     std::pair<std::string, std::string>{"token", token + "\n"}}) {
      rez::testing::write_file(dir / (name + ".new"), text);
      std::filesystem::permissions(dir / (name + ".new"),
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      std::filesystem::rename(dir / (name + ".new"), dir / name);
    }
  }
  void poke() { (void)!::write(wake_[1], "x", 1); }

  // Answers every whole request a connection holds (unless held).
  void answer(int fd, std::string& got) {
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos || held_) return;
      const std::string head = got.substr(0, end);
      got.erase(0, end + 4);
      const auto sp = head.find(' ');
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string sent_token;
      if (auto at = head.find("X-ZID-Edada-Token: "); at != std::string::npos)
        sent_token = head.substr(at + 19, head.find("\r\n", at) - at - 19);
      bool ok;
      {
        std::lock_guard lk(mu_);
        ok = sent_token == token_;
      }
      if (!ok) ++refused_;
      const std::string body = ok ? R"({"protocol":1,"node":{"id":")" + path + R"("}})"
                                  : R"({"error":{"code":"unauthorized","message":"the token is not this service's"}})";
      const std::string out = std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
      (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  void serve() {
    std::map<int, std::string> conns;
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const auto& [fd, got] : conns) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 200) < 0) continue;
      char buf[4096];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns[c];
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          conns.erase(fds[i].fd);
          continue;
        }
        std::string& got = conns[fds[i].fd];
        const auto before = got.size();
        got.append(buf, static_cast<std::size_t>(n));
        for (auto at = got.find("\r\n\r\n", before > 3 ? before - 3 : 0); at != std::string::npos;
             at = got.find("\r\n\r\n", at + 4))
          ++requests_;
      }
      for (auto& [fd, got] : conns) answer(fd, got);
    }
    for (const auto& [fd, got] : conns) ::close(fd);
  }

  std::filesystem::path root_;
  std::mutex mu_;
  std::string token_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> held_{false}, stopping_{false};
  std::atomic<int> requests_{0}, refused_{0};
  std::thread loop_;
};

}  // namespace rez::application_routes::testing_stand_in

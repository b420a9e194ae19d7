#include "lib/shell/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <string>

namespace rez::shell::testing {

Loopback::Loopback(std::function<Reply(const std::string&, const std::string&)> handler)
    : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(fd_, 64);
  thread_ = std::thread([this] { serve(); });
}

Loopback::~Loopback() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> Loopback::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void Loopback::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[8192];
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
      ::close(c);
      continue;
    }
    std::string head = in.substr(0, end);
    std::size_t length = 0;
    for (auto at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
      if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
        length = std::stoul(head.substr(at + 17));
    std::string body = in.substr(end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    if (!body.empty()) head += "\r\n\r\n" + body;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    const Reply r = handler_(head.substr(0, head.find("\r\n")), head);
    const std::string out = "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.content_type +
                            "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace rez::shell::testing

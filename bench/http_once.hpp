#pragma once
// One HTTP request from a benchmark on a fresh loopback connection
// ("Connection: close"), read to the end: the answer's status, or 0 when
// nothing answered. `headers` are whole header lines, each ending in CRLF.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace rez::bench {

inline int request_once(int port, const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    const auto n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string got;
  char buf[8192];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.size() < 12) return 0;
  return std::atoi(got.c_str() + 9);
}

// Waits up to 10 s for GET /api/health on the port to answer 200.
inline bool wait_healthy(int port) {
  for (int i = 0; port > 0 && i < 400; ++i) {
    if (request_once(port, "GET", "/api/health", "", "") == 200) return true;
    ::usleep(25'000);
  }
  return false;
}

}  // namespace rez::bench

#include "local/port_probe/port_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/loopback/loopback.hpp"

namespace rez::port_probe {

namespace {

// A non-blocking connect started to one loopback address; -1 when it could
// not be started.
int start_connect_port_probe(int family, std::uint16_t port, bool& connected) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const loopback::Address where = loopback::address(family != AF_INET, port);
  if (::connect(fd, where.get(), where.length) == 0) {
    connected = true;
    return fd;
  }
  if (errno == EINPROGRESS) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool loopback_open(std::uint16_t port, std::chrono::milliseconds within) {
  bool open = false;
  std::array<pollfd, 2> fds{};
  nfds_t n = 0;
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = start_connect_port_probe(family, port, open);
    if (fd >= 0) fds[n++] = pollfd{fd, POLLOUT, 0};
  }
  const auto until = std::chrono::steady_clock::now() + within;
  nfds_t pending = open ? 0 : n;
  while (!open && pending > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(fds.data(), n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) open = true;
      ::close(fds[i].fd);
      fds[i].fd = -1;  // poll passes over it from now on
      --pending;
    }
  }
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  return open;
}

}  // namespace rez::port_probe

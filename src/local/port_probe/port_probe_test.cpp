// The port probe: what a port must look like, and what it finds on a real
// loopback listener, a closed port and an address only IPv6 serves.
#include "local/port_probe/port_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace rez;

namespace {

// A listening socket on a free loopback port of the family; closed when it goes.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listening(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listening() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST(PortProbe, ReadsOnlyPortsOneTo65535) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080", 8080}, {"+8080", 8080},        {"1", 1},    {"65535", 65535}, {"007", 7}, {"0", {}},
      {"-1", {}},     {"65536", {}},          {"80a", {}}, {"", {}},         {"+", {}},  {"-", {}},
      {" 80", {}},    {"99999999999999", {}}, {"++1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(port_probe::parse_port(c.text), c.port) << "'" << c.text << "'";
}

TEST(PortProbe, FindsListenersOnEitherLoopback) {
  Listening v4(AF_INET);
  ASSERT_GE(v4.fd, 0);
  EXPECT_TRUE(port_probe::loopback_open(v4.port));

  std::uint16_t closed = 0;
  {
    Listening gone(AF_INET);
    closed = gone.port;
  }
  EXPECT_FALSE(port_probe::loopback_open(closed));

  Listening v6(AF_INET6);
  if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(port_probe::loopback_open(v6.port));
}

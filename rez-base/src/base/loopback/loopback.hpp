#pragma once
// The loopback address of a port, IPv4 (127.0.0.1) or IPv6 (::1), as the
// socket calls take it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace rez::loopback {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

Address address(bool ipv6, std::uint16_t port);

}  // namespace rez::loopback

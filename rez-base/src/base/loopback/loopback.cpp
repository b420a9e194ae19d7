/*
 * Fills a zeroed sockaddr_storage as the loopback address of the chosen family, port in network
 * byte order, and sets the length to that of the family's own struct rather than of the storage.
 */
#include "base/loopback/loopback.hpp"

#include <arpa/inet.h>

namespace rez::loopback {

Address address(bool ipv6, std::uint16_t port) {
  Address out;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    out.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.length = sizeof *a;
  }
  return out;
}

}  // namespace rez::loopback

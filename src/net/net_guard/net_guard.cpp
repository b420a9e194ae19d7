#include "net/net_guard/net_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rez::net_guard {

namespace {

struct Range {
  std::array<std::uint8_t, 16> prefix;
  unsigned bits;
};

bool in(const std::array<std::uint8_t, 16>& b, const Range& r) {
  unsigned whole = r.bits / 8, rest = r.bits % 8;
  if (!std::equal(b.begin(), b.begin() + whole, r.prefix.begin())) return false;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (b[whole] & mask) == (r.prefix[whole] & mask);
}

constexpr Range v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, unsigned bits) {
  return Range{{a, b, c, d}, bits};
}

// IPv4 ranges that are not globally reachable (the IANA special-purpose
// registry) and multicast.
constexpr Range kIpv4NonPublic[] = {
    v4(0, 0, 0, 0, 8),          // "this network"
    v4(10, 0, 0, 0, 8),         // private
    v4(100, 64, 0, 0, 10),      // shared address space
    v4(127, 0, 0, 0, 8),        // loopback
    v4(169, 254, 0, 0, 16),     // link-local
    v4(172, 16, 0, 0, 12),      // private
    v4(192, 0, 0, 0, 24),       // protocol assignments
    v4(192, 0, 2, 0, 24),       // documentation
    v4(192, 88, 99, 0, 24),     // 6to4 relay anycast (retired)
    v4(192, 168, 0, 0, 16),     // private
    v4(198, 18, 0, 0, 15),      // benchmarking
    v4(198, 51, 100, 0, 24),    // documentation
    v4(203, 0, 113, 0, 24),     // documentation
    v4(224, 0, 0, 0, 4),        // multicast
    v4(240, 0, 0, 0, 4),        // reserved, and the broadcast address
};

Range v6(std::initializer_list<std::uint16_t> groups, unsigned bits) {
  Range r{{}, bits};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    r.prefix[i++] = static_cast<std::uint8_t>(g >> 8);
    r.prefix[i++] = static_cast<std::uint8_t>(g & 0xFF);
  }
  return r;
}

// IPv6 ranges that are not globally reachable, with the globally reachable
// assignments inside the protocol-assignments block carved out first.
const std::vector<Range>& ipv6_public_carve_outs() {
  static const std::vector<Range> r = {
      v6({0x2001, 0x0001, 0, 0, 0, 0, 0, 0x0001}, 128),  // port control anycast
      v6({0x2001, 0x0001, 0, 0, 0, 0, 0, 0x0002}, 128),  // traversal anycast
      v6({0x2001, 0x0001, 0, 0, 0, 0, 0, 0x0003}, 128),  // DNS-SD anycast
      v6({0x2001, 0x0003}, 32),                          // AMT
      v6({0x2001, 0x0004, 0x0112}, 48),                  // AS112
      v6({0x2001, 0x0020}, 28),                          // ORCHIDv2
      v6({0x2001, 0x0030}, 28),                          // drone remote ID
  };
  return r;
}
const std::vector<Range>& ipv6_non_public() {
  static const std::vector<Range> r = {
      v6({0x0064, 0xff9b, 0x0001}, 48),  // local-use translation
      v6({0x0100}, 64),                  // discard-only
      v6({0x2001}, 23),                  // protocol assignments
      v6({0x2001, 0x0db8}, 32),          // documentation
      v6({0x3fff}, 20),                  // documentation
      v6({0x5f00}, 16),                  // segment routing
      v6({0xfc00}, 7),                   // unique local
      v6({0xfe80}, 10),                  // link-local
      v6({0xff00}, 8),                   // multicast
  };
  return r;
}

IpAddress ipv4_of(const std::uint8_t* p) {
  IpAddress a;
  std::copy(p, p + 4, a.bytes.begin());
  return a;
}

bool ipv4_non_public(const IpAddress& a) {
  return std::any_of(std::begin(kIpv4NonPublic), std::end(kIpv4NonPublic),
                     [&](const Range& r) { return in(a.bytes, r); });
}

bool zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The IPv4 address an IPv6 one carries, by the forms that embed one.
std::vector<IpAddress> embedded_ipv4(const std::array<std::uint8_t, 16>& b) {
  std::vector<IpAddress> out;
  // ::ffff:a.b.c.d (mapped), ::a.b.c.d (compatible, retired) and
  // ::ffff:0:a.b.c.d (translated).
  if (zero(b.data(), 10) && b[10] == 0xFF && b[11] == 0xFF) out.push_back(ipv4_of(&b[12]));
  if (zero(b.data(), 12)) out.push_back(ipv4_of(&b[12]));
  if (zero(b.data(), 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) out.push_back(ipv4_of(&b[12]));
  // 64:ff9b::a.b.c.d (NAT64).
  static const Range nat64 = v6({0x0064, 0xff9b}, 96);
  if (in(b, nat64)) out.push_back(ipv4_of(&b[12]));
  // 2002:AABB:CCDD::/48 (6to4).
  if (b[0] == 0x20 && b[1] == 0x02) out.push_back(ipv4_of(&b[2]));
  // 2001:0::/32 (Teredo): the server at bits 32-63, the client's address
  // inverted in the last 32 bits.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    out.push_back(ipv4_of(&b[4]));
    std::uint8_t client[4];
    for (int i = 0; i < 4; ++i) client[i] = static_cast<std::uint8_t>(~b[12 + i]);
    out.push_back(ipv4_of(client));
  }
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string t(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  IpAddress a;
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string ip_text(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_blocked_ip(const IpAddress& a) {
  if (!a.v6) return ipv4_non_public(a);
  const auto& b = a.bytes;
  // :: and ::1.
  if (zero(b.data(), 15) && (b[15] == 0 || b[15] == 1)) return true;
  const auto carried = embedded_ipv4(b);
  if (std::any_of(carried.begin(), carried.end(), ipv4_non_public)) return true;
  // A form that embeds an IPv4 address is judged by it alone (the Teredo
  // block sits inside the protocol assignments, so it is judged here too).
  if (!carried.empty()) return false;
  for (const Range& r : ipv6_public_carve_outs())
    if (in(b, r)) return false;
  return std::any_of(ipv6_non_public().begin(), ipv6_non_public().end(), [&](const Range& r) { return in(b, r); });
}

Result<std::vector<IpAddress>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (const addrinfo* i = res; i; i = i->ai_next) {
    IpAddress a;
    if (i->ai_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      std::memcpy(a.bytes.data(), &s->sin_addr, 4);
    } else if (i->ai_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &s->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

Result<Checked> resolve_public(const std::string& host, std::uint16_t port, const Resolver& resolve) {
  std::vector<IpAddress> found;
  if (auto literal = parse_ip(host)) {
    found.push_back(*literal);
  } else {
    auto looked = resolve(host);
    if (!looked) return fail("could not resolve '" + host + "': " + looked.error().message);
    found = std::move(*looked);
  }
  if (found.empty()) return fail("'" + host + "' resolved to no address");
  for (const IpAddress& a : found)
    if (is_blocked_ip(a))
      return fail("'" + host + "' resolves to " + ip_text(a) +
                  ", which is loopback, private, link-local or otherwise off the public internet — refused");
  return Checked{found.front(), port};
}

}  // namespace rez::net_guard

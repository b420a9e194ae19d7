/*
 * Decides whether a host may be reached, by testing its addresses against tables of ranges that
 * are not on the public internet. The tables are written as readable prefixes and turned into
 * integer masks during static initialization, and the checks use only the masks. resolve_public
 * ties it together: it parses a literal address or asks the given resolver, refuses the host if
 * one of its addresses is blocked, and otherwise returns the first address with the port.
 * system_resolve is a resolver built on getaddrinfo.
 */
#include "net/net_guard/net_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rez::net_guard {

namespace {

// The prefix is in network byte order and bits counts its leading bits that matter. An IPv4 range
// uses only the first four bytes.
struct Range {
  std::array<std::uint8_t, 16> prefix;
  unsigned bits;
};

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

// Each group is stored high byte first and groups left out stay zero: {0x2001, 0x0db8} becomes 20
// 01 0d b8 and twelve zero bytes. More than eight groups would write past the prefix.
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
  // A static inside a function is built on first use, so it is ready when the masks further down
  // are initialized from it.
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
  // 2001::/23 spans 2001:0000 to 2001:01ff and so covers every carve-out above; that is why the
  // carve-outs have to be tested first.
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

// The tables above as integer masks, made once: every check compares words.
struct Mask4 {
  // The prefix is stored already masked, so an address matches when (address & mask) == prefix.
  std::uint32_t prefix, mask;
};
// The same for 128 bits: hi and lo are the prefix halves, mhi and mlo their masks.
struct Mask6 {
  std::uint64_t hi, lo, mhi, mlo;
};
std::uint64_t word64(const std::uint8_t* p) {
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w = (w << 8) | p[i];
  return w;
}
std::uint32_t word32(const std::uint8_t* p) {
  // The casts come before the shifts because a byte such as 192 moved up by 24 would not fit in a
  // signed int.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
Mask6 mask6(const Range& r) {
  const unsigned b = r.bits;
  // Shifting a 64-bit word by 64 is undefined, so the lengths that would need it are handled
  // apart. A /20 gives mhi = ~0 << 44 and mlo = 0; a /128 sets both words fully.
  const std::uint64_t mhi = b >= 64 ? ~0ull : b == 0 ? 0 : ~0ull << (64 - b);
  const std::uint64_t mlo = b <= 64 ? 0 : b >= 128 ? ~0ull : ~0ull << (128 - b);
  return {word64(r.prefix.data()) & mhi, word64(r.prefix.data() + 8) & mlo, mhi, mlo};
}
std::array<Mask4, std::size(kIpv4NonPublic)> make_ipv4_masks() {
  std::array<Mask4, std::size(kIpv4NonPublic)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Range& r = kIpv4NonPublic[i];
    const std::uint32_t mask = r.bits == 0 ? 0 : ~0u << (32 - r.bits);
    out[i] = {word32(r.prefix.data()) & mask, mask};
  }
  return out;
}
const std::array<Mask4, std::size(kIpv4NonPublic)> kIpv4Masks = make_ipv4_masks();
std::vector<Mask6> masks6(const std::vector<Range>& ranges) {
  std::vector<Mask6> out;
  for (const Range& r : ranges) out.push_back(mask6(r));
  return out;
}
bool ipv4_word_non_public(std::uint32_t a) {
  for (const Mask4& m : kIpv4Masks)
    if ((a & m.mask) == m.prefix) return true;
  return false;
}
// For a prefix of 64 bits or fewer, mlo and lo are both 0 and the lower half matches whatever it
// holds.
bool in6(std::uint64_t hi, std::uint64_t lo, const Mask6& m) { return (hi & m.mhi) == m.hi && (lo & m.mlo) == m.lo; }
const std::vector<Mask6> kIpv6CarveOutMasks = masks6(ipv6_public_carve_outs());
const std::vector<Mask6> kIpv6Masks = masks6(ipv6_non_public());

bool ipv4_non_public(const IpAddress& a) { return ipv4_word_non_public(word32(a.bytes.data())); }


}  // namespace

// Accepts an address with or without square brackets, as URLs write IPv6 hosts. inet_pton takes
// only full dotted quads, so a short form such as "127.1" is no literal here; resolve_public hands
// it to the resolver and checks the result.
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

// The order matters: embedded IPv4 forms return first, then the carve-outs, then the blocked
// ranges. An IPv6 address that matches none of them counts as public.
bool is_blocked_ip(const IpAddress& a) {
  if (!a.v6) return ipv4_non_public(a);
  const std::uint64_t hi = word64(a.bytes.data()), lo = word64(a.bytes.data() + 8);
  // :: and ::1.
  if (hi == 0 && (lo == 0 || lo == 1)) return true;
  // A form that embeds an IPv4 address is judged by what it carries alone:
  // mapped (::ffff:a.b.c.d), compatible (::a.b.c.d), translated
  // (::ffff:0:a.b.c.d), NAT64 (64:ff9b::a.b.c.d), 6to4 (2002:AABB:CCDD::/48)
  // and Teredo (2001:0::/32: the server at bits 32-63, the client's address
  // inverted in the last 32 bits; it sits inside the protocol assignments).
  const std::uint32_t last = static_cast<std::uint32_t>(lo);
  const std::uint64_t top = lo >> 32;
  if ((hi == 0 && (top == 0xffff || top == 0 || top == 0xffff0000ull)) || (hi == 0x0064ff9b00000000ull && top == 0))
    return ipv4_word_non_public(last);
  // The IPv4 address sits in bits 16 to 47. For 2002:7f00:1:: the shift and the cast leave
  // 0x7f000001, which is 127.0.0.1.
  if ((hi >> 48) == 0x2002) return ipv4_word_non_public(static_cast<std::uint32_t>(hi >> 16));
  // Either address is enough to block. A last word of 0xf5fffffe inverts to 0x0a000001, so the
  // client is 10.0.0.1.
  if ((hi >> 32) == 0x20010000ull)
    return ipv4_word_non_public(static_cast<std::uint32_t>(hi)) || ipv4_word_non_public(~last);
  for (const Mask6& m : kIpv6CarveOutMasks)
    if (in6(hi, lo, m)) return false;
  for (const Mask6& m : kIpv6Masks)
    if (in6(hi, lo, m)) return true;
  return false;
}

Result<std::vector<IpAddress>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // errno means something only with EAI_SYSTEM; other codes have their own text. No list is
  // returned on failure, so there is nothing to free.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (const addrinfo* i = res; i; i = i->ai_next) {
    IpAddress a;
    if (i->ai_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      // Both sides hold network byte order, so the bytes are copied without swapping.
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
  // Must come before the end, where front() needs at least one element.
  if (found.empty()) return fail("'" + host + "' resolved to no address");
  // One blocked address refuses the whole host, even if the others are public; the list is not
  // filtered.
  for (const IpAddress& a : found)
    if (is_blocked_ip(a))
      return fail("'" + host + "' resolves to " + ip_text(a) +
                  ", which is loopback, private, link-local or otherwise off the public internet — refused");
  // Hands back the address that was checked and not the name, since a second lookup could give a
  // different answer.
  return Checked{found.front(), port};
}

}  // namespace rez::net_guard

// is_blocked_ip over 1,000,000 addresses (seven in ten IPv4, the rest IPv6,
// a tenth of those carrying an IPv4 address) against its floor: a bare loop
// over the same addresses doing the same prefix comparisons on integers
// (the IPv4 table, the IPv6 table with its carve-outs, and the IPv4 table
// again for a carried address). Aim: at most 2x the floor.
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "aim.hpp"
#include "net/net_guard/net_guard.hpp"
#include "rounds.hpp"

namespace {

using rez::net_guard::IpAddress;

// Draws a million pseudo-random addresses, checks that floor_blocked and is_blocked_ip give the
// same verdict on each, and then times both over the same list. The agreement check comes first
// because the ratio means little if the two apply different rules. floor_blocked packs the address
// bytes into integers, settles IPv6 forms that carry an IPv4 address through the IPv4 table, and
// sends the rest through the carve-outs and then the IPv6 table.
struct V4 {
  std::uint32_t prefix, mask;
};
struct V6 {
  std::uint64_t hi, lo, mhi, mlo;
};

constexpr V4 v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, unsigned bits) {
  return {(a << 24) | (b << 16) | (c << 8) | d, bits == 0 ? 0u : ~0u << (32 - bits)};
}
const V4 kV4[] = {v4(0, 0, 0, 0, 8),      v4(10, 0, 0, 0, 8),     v4(100, 64, 0, 0, 10),  v4(127, 0, 0, 0, 8),
                  v4(169, 254, 0, 0, 16), v4(172, 16, 0, 0, 12),  v4(192, 0, 0, 0, 24),   v4(192, 0, 2, 0, 24),
                  v4(192, 88, 99, 0, 24), v4(192, 168, 0, 0, 16), v4(198, 18, 0, 0, 15),  v4(198, 51, 100, 0, 24),
                  v4(203, 0, 113, 0, 24), v4(224, 0, 0, 0, 4),    v4(240, 0, 0, 0, 4)};

// Splits the mask over two 64-bit halves. A length of 23 masks only the upper half, and 128 fills
// both. The edge cases keep the shifts below 64, as a shift by 64 is undefined.
V6 v6(std::uint64_t hi, std::uint64_t lo, unsigned bits) {
  const std::uint64_t mhi = bits >= 64 ? ~0ull : bits == 0 ? 0 : ~0ull << (64 - bits);
  const std::uint64_t mlo = bits <= 64 ? 0 : bits >= 128 ? ~0ull : ~0ull << (128 - bits);
  return {hi, lo, mhi, mlo};
}
// These ranges lie inside 2001::/23, which kV6 blocks, so they must be tested before that table.
const std::vector<V6> kCarve = {v6(0x2001000100000000ull, 1, 128), v6(0x2001000100000000ull, 2, 128),
                                v6(0x2001000100000000ull, 3, 128), v6(0x2001000300000000ull, 0, 32),
                                v6(0x2001000401120000ull, 0, 48),  v6(0x2001002000000000ull, 0, 28),
                                v6(0x2001003000000000ull, 0, 28)};
const std::vector<V6> kV6 = {v6(0x0064ff9b00010000ull, 0, 48), v6(0x0100000000000000ull, 0, 64),
                             v6(0x2001000000000000ull, 0, 23), v6(0x20010db800000000ull, 0, 32),
                             v6(0x3fff000000000000ull, 0, 20), v6(0x5f00000000000000ull, 0, 16),
                             v6(0xfc00000000000000ull, 0, 7),  v6(0xfe80000000000000ull, 0, 10),
                             v6(0xff00000000000000ull, 0, 8)};

bool v4_blocked(std::uint32_t a) {
  for (const V4& r : kV4)
    if ((a & r.mask) == r.prefix) return true;
  return false;
}
bool in6(std::uint64_t hi, std::uint64_t lo, const V6& r) { return (hi & r.mhi) == r.hi && (lo & r.mlo) == r.lo; }

// The floor: the same comparisons on integers, nothing else.
bool floor_blocked(const IpAddress& a) {
  // Reads eight bytes in network order, so the first byte ends up highest and prefixes can be
  // compared with a mask.
  auto word = [&](int at) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | a.bytes[at + i];
    return w;
  };
  if (!a.v6) return v4_blocked(std::uint32_t(a.bytes[0]) << 24 | a.bytes[1] << 16 | a.bytes[2] << 8 | a.bytes[3]);
  const std::uint64_t hi = word(0), lo = word(8);
  if (hi == 0 && (lo == 0 || lo == 1)) return true;
  const std::uint32_t last = std::uint32_t(lo);
  bool carried = false;
  // The three tests recognise ::ffff:a.b.c.d, ::a.b.c.d and 64:ff9b::a.b.c.d, which hold the IPv4
  // address in their last 32 bits.
  if (hi == 0 && (lo >> 32) == 0xffff) carried = true;
  if (hi == 0 && (lo >> 32) == 0) carried = true;
  if (hi == 0x0064ff9b00000000ull && (lo >> 32) == 0) carried = true;
  if (carried) return v4_blocked(last);
  if ((hi >> 48) == 0x2002) return v4_blocked(std::uint32_t(hi >> 16));
  // Teredo addresses hold the server's IPv4 address in bits 32 to 63 and the client's, with every
  // bit inverted, in the last 32. Either one being blocked is enough: a tail of 0xf5fffffe inverts
  // to 10.0.0.1.
  if ((hi >> 32) == 0x20010000) return v4_blocked(std::uint32_t(hi)) || v4_blocked(~last);
  for (const V6& r : kCarve)
    if (in6(hi, lo, r)) return false;
  for (const V6& r : kV6)
    if (in6(hi, lo, r)) return true;
  return false;
}

}  // namespace

int main() {
  // The fixed seed gives the same addresses on each run.
  std::mt19937_64 rng(42);
  std::vector<IpAddress> addresses(1000000);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    IpAddress& a = addresses[i];
    const std::uint64_t r = rng(), s = rng();
    if (i % 10 < 7) {
      for (int k = 0; k < 4; ++k) a.bytes[k] = std::uint8_t(r >> (8 * k));
      continue;
    }
    a.v6 = true;
    for (int k = 0; k < 8; ++k) a.bytes[k] = std::uint8_t(r >> (8 * k)), a.bytes[8 + k] = std::uint8_t(s >> (8 * k));
    if (i % 10 == 9) {  // mapped
      for (int k = 0; k < 10; ++k) a.bytes[k] = 0;
      a.bytes[10] = a.bytes[11] = 0xff;
    } else if (i % 10 == 8) {  // the ranges near the top of the space
      // Gives a first byte of 0xfc to 0xff. Three of the four values are always blocked; 0xfe is
      // blocked only when the second byte is 0x80 to 0xbf.
      a.bytes[0] = std::uint8_t(0xfc | (r & 3));
    }
  }
  rez::bench::Aims aims;
  std::size_t mismatched = 0;
  for (const auto& a : addresses) mismatched += rez::net_guard::is_blocked_ip(a) != floor_blocked(a);
  aims.holds("the floor and is_blocked_ip agree on every address", mismatched == 0);

  // Volatile, so the compiler has to store each count and cannot drop the timed loops as unused.
  volatile std::size_t sink = 0;
  const auto t = rez::bench::turns(
      15,
      [&] {
        std::size_t n = 0;
        for (const auto& a : addresses) n += floor_blocked(a);
        sink = n;
      },
      [&] {
        std::size_t n = 0;
        for (const auto& a : addresses) n += rez::net_guard::is_blocked_ip(a);
        sink = n;
      });
  std::printf("is_blocked_ip over 1,000,000 addresses: %.2f ms against the bare prefix loop %.2f ms (%.2fx median, "
              "%.2fx best) [aim 2]\n",
              t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  aims.at_most("is_blocked_ip / bare prefix loop", t.ratio(), 2.0);
  return aims.exit_code();
}

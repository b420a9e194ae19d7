#pragma once
// The perfect hash of the embedded asset tables: one hash of the key picks
// a bucket and, through the bucket's displacement, the one slot that may
// hold the key. The builder (pack.hpp) and the constant tables share it.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace rez::assets::phf {

inline constexpr std::uint64_t kStep = 0x9e3779b97f4a7c15ULL;

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Eight bytes at a time, then the tail; the seed is what the builder
// changes when a set of keys has no displacement that fits.
inline std::uint64_t hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = seed ^ (key.size() * kStep);
  const char* p = key.data();
  std::size_t n = key.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0x9fb21c651e98df25ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w ^ (std::uint64_t{n} << 56)) * 0x9fb21c651e98df25ULL;
  return mix(h);
}

// x scaled into [0, n) by a multiply and a shift (no division).
inline std::size_t reduce(std::uint64_t x, std::size_t n) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

// The bucket of a key's hash among nb buckets.
inline std::size_t bucket(std::uint64_t h, std::size_t nb) { return reduce(h, nb); }

// The slot of a key's hash under displacement d among n slots.
inline std::size_t place(std::uint64_t h, std::uint32_t d, std::size_t n) { return reduce(mix(h ^ (d * kStep)), n); }

// The slot of a key's hash among n slots (n > 0, displace not empty).
inline std::size_t slot(std::uint64_t h, std::span<const std::uint32_t> displace, std::size_t n) {
  return place(h, displace[bucket(h, displace.size())], n);
}

// The filter before the hash: 256 bits, two set for each key at its sketch
// (its length and its last eight bytes, mixed by one multiply; the top two
// bytes of the product name the bits). A key with either bit clear is in no
// slot, so most missing keys stop there, unhashed.
inline constexpr std::size_t kFilterWords = 4;

inline std::uint64_t sketch(std::string_view key) {
  const std::size_t n = key.size();
  const char* p = key.data();
  std::uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p + n - 8, 8);
  } else if (n >= 4) {
    // Two four-byte reads that overlap cover every byte without a loop.
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = std::uint64_t{a} << 32 | b;
  } else if (n > 0) {
    w = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        static_cast<unsigned char>(p[n - 1]);
  }
  return (w ^ (n * kStep)) * 0x9fb21c651e98df25ULL;
}

inline bool filter_bit(std::span<const std::uint64_t, kFilterWords> filter, unsigned bit) {
  return (filter[bit >> 6] >> (bit & 63)) & 1;
}

inline bool may_hold(std::span<const std::uint64_t, kFilterWords> filter, std::uint64_t sketch) {
  return filter_bit(filter, static_cast<unsigned>(sketch >> 56)) &&
         filter_bit(filter, static_cast<unsigned>(sketch >> 48) & 255);
}

inline void add_to_filter(std::span<std::uint64_t, kFilterWords> filter, std::uint64_t sketch) {
  for (const unsigned bit : {static_cast<unsigned>(sketch >> 56), static_cast<unsigned>(sketch >> 48) & 255})
    filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

}  // namespace rez::assets::phf

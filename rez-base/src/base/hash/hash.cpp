#include "base/hash/hash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace rez::hash {

namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

Hasher::Hasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void Hasher::write_bytes(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // The state is worked on in locals: the bytes may be anything, so writes
  // through `this` would otherwise be read back after every load of them.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    round(v0, v1, v2, v3);  // one compression round
    v0 ^= m;
  };
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The state is kept in locals while the bytes go in: stores to members
    // could alias the bytes, and would be made and read back at every block.
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    auto mix = [&](std::uint64_t m) {
      v3 ^= m;
      round(v0, v1, v2, v3);  // one compression round
      v0 ^= m;
    };
    auto keep = [&] { v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3; };
    // Bytes are taken in loads of eight where the text has them (the last
    // ones by a load that ends with the text), else one by one.
    auto load = [](const unsigned char* q) {
      std::uint64_t m;
      std::memcpy(&m, q, 8);
      return m;
    };
    auto load_short = [](const unsigned char* q, std::size_t n) {
      std::uint64_t m = 0;
      for (std::size_t k = 0; k < n; ++k) m |= static_cast<std::uint64_t>(q[k]) << (8 * k);
      return m;
    };
    if (ntail_ != 0) {
      const std::size_t take = std::min(8 - ntail_, len);  // at most 7
      const std::uint64_t m = len >= 8 ? load(p) & ((std::uint64_t{1} << (8 * take)) - 1) : load_short(p, take);
      tail_ |= m << (8 * ntail_);
      ntail_ += take;
      i = take;
      if (ntail_ < 8) return;
      mix(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; i + 8 <= len; i += 8) mix(load(p + i));
    keep();
    if (const std::size_t rest = len - i; rest != 0) {
      tail_ = len >= 8 ? load(p + len - 8) >> (8 * (8 - rest)) : load_short(p + i, rest);
      ntail_ = rest;
    }
    return;
  }
  // Fill a partly filled block first.
  while (ntail_ != 0 && i < len) {
    tail_ |= static_cast<std::uint64_t>(p[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // Whole blocks, little-endian.
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&m, p + i, 8);
    } else {
      m = 0;
      for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
    }
    compress(m);
  }
  v0_ = v0;
  v1_ = v1;
  v2_ = v2;
  v3_ = v3;
  for (; i < len; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * ntail_++);
}

void Hasher::write_str(std::string_view s) {
  write_bytes(s.data(), s.size());
  // The terminator joins the block being filled (at most seven bytes are).
  ++length_;
  tail_ |= std::uint64_t{0xFF} << (8 * ntail_);
  if (++ntail_ == 8) {
    v3_ ^= tail_;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= tail_;
    tail_ = 0;
    ntail_ = 0;
  }
}

void Hasher::write_u8(std::uint8_t v) { write_bytes(&v, 1); }

void Hasher::write_u16(std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  write_bytes(b, 2);
}

void Hasher::write_u32(std::uint32_t v) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write_bytes(b, 4);
}

void Hasher::write_u64(std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write_bytes(b, 8);
}

std::uint64_t Hasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = ((length_ & 0xFF) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t hash_str(std::string_view s) {
  Hasher h;
  h.write_str(s);
  return h.finish();
}

std::uint64_t hash_bytes(std::string_view bytes) {
  Hasher h;
  h.write_bytes(bytes);
  return h.finish();
}

std::string_view to_hex16(std::uint64_t v, char (&buf)[17]) {
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    buf[i] = digits[v & 0xF];
    v >>= 4;
  }
  buf[16] = '\0';
  return std::string_view(buf, 16);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace rez::hash

#pragma once
// The process's default hasher: SipHash-1-3 with zero keys. Fingerprints
// and entity tags made with it are stable across runs and machines.
// A text is hashed as its bytes followed by one 0xFF byte; integers as
// their little-endian bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rez::hash {

class Hasher {
 public:
  Hasher() : Hasher(0, 0) {}
  Hasher(std::uint64_t k0, std::uint64_t k1);

  // Raw bytes, no terminator.
  void write_bytes(const void* data, std::size_t len);
  void write_bytes(std::string_view bytes) { write_bytes(bytes.data(), bytes.size()); }
  // A text: its bytes, then 0xFF.
  void write_str(std::string_view s);
  void write_u8(std::uint8_t v);
  void write_u16(std::uint16_t v);
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v) { write_u64(static_cast<std::uint64_t>(v)); }
  void write_i32(std::int32_t v) { write_u32(static_cast<std::uint32_t>(v)); }
  // A length or count, as a 64-bit integer.
  void write_usize(std::size_t v) { write_u64(static_cast<std::uint64_t>(v)); }
  void write_bool(bool v) { write_u8(v ? 1 : 0); }

  // The hash of everything written so far; the hasher can go on.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

// One-shot forms with zero keys.
std::uint64_t hash_str(std::string_view s);
std::uint64_t hash_bytes(std::string_view bytes);

// The 64-bit FNV-1a hash of the bytes (the published offset basis and
// prime): the content hash of the texts that clients compare, such as
// asset names and instruction hashes.
std::uint64_t fnv1a64(std::string_view bytes);

// Sixteen lower-case hexadecimal digits.
std::string_view to_hex16(std::uint64_t v, char (&buf)[17]);

}  // namespace rez::hash

#pragma once
// SHA-256 digests and the operating system's random source, as the store uses them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rez::store::digest {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string hex(const Digest& d);
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes given piece by piece (streams of any length in
// constant memory).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given so far; the state starts over.
  Digest finish();

 private:
  void* ctx_;
};

// Fills out from the operating system's random source; a failure is fatal
// (the process aborts), as nothing sound can follow it.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace rez::store::digest

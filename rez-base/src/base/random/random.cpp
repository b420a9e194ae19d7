/*
 * Draws bytes from the kernel and turns them into UUID text or short ids. The sixteen bytes
 * uuid_v4 draws go to uuid_text, which stamps and prints them, while readable_id maps one byte to
 * each letter and falls back to uuid_v4 when its own draw fails. The only state kept between calls
 * is an atomic counter, touched only when a draw in uuid_v4 fails.
 */
#include "base/random/random.hpp"

#include <sys/random.h>

#include <unistd.h>

#include <atomic>
#include <span>
#include <string_view>
#include <cerrno>
#include <chrono>

namespace rez::random {

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since a pass that adds nothing would loop forever.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string uuid_text(std::array<std::uint8_t, 16> b) {
  // The top four bits become 0100, so 0xFF turns into 0x4F; in byte 8 the top two become 10, so
  // 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string uuid_v4() {
  static std::atomic<std::uint64_t> counter{0};
  std::array<std::uint8_t, 16> b{};
  if (!random_bytes(b)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const auto v = static_cast<std::uint64_t>(ns > 0 ? ns : 0);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) b[i] ^= static_cast<std::uint8_t>(pid >> (8 * i));
    const std::uint64_t c = counter.fetch_add(1);
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  return uuid_text(b);
}

std::string readable_id(std::size_t length) {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstvwxyz0123456789";
  std::string out(length, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  if (!random_bytes(std::span<std::uint8_t>(bytes, length)))
    for (std::size_t i = 0; i < length; i += 16) {
      const std::string u = uuid_v4();
      // The highest index read is 15 * 2 + 1 = 31, inside the 36 characters.
      for (std::size_t j = 0; j < 16 && i + j < length; ++j) bytes[i + j] = static_cast<std::uint8_t>(u[j * 2] ^ u[j * 2 + 1] * 7);
    }
  for (char& c : out) c = kAlphabet[static_cast<std::uint8_t>(c) & 31];  // 32 letters: every byte value maps evenly
  return out;
}

}  // namespace rez::random

/*
 * Builds both ids as plain strings, one from the clock and a process-wide counter, the other from
 * six bytes written in hex.
 */
#include "base/ids/ids.hpp"

#include <atomic>
#include <chrono>

#include "base/clock/clock.hpp"
#include "base/random/random.hpp"

namespace rez::ids {

std::string time_counter_id() {
  static std::atomic<std::uint64_t> next{0};
  const std::int64_t ms = clock::now_unix_ms();
  return "req_" + std::to_string(ms < 0 ? 0 : ms) + "_" + std::to_string(next.fetch_add(1));
}

std::string group_id(const std::function<bool(std::span<std::uint8_t>)>& fill) {
  std::uint8_t bytes[6];
  const bool ok = fill ? fill(bytes) : random::random_bytes(bytes);
  if (!ok) {
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Byte i takes bits 8i to 8i+7 of the time, so low bits 0x010203040506 give g_060504030201.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "g_";
  for (std::uint8_t b : bytes) {
    // High half first: 0xa0 becomes "a", then "0".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace rez::ids

#pragma once
// Hybrid logical clock stamps: "<wall ms, 13+ digits>-<counter, 4 hex>-<device>",
// e.g. "1735787045000-0000-abcd1234". Stamps order by (wall, counter); the
// device takes no part in the clock's comparisons.
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rez::store::hlc {

// A stamp read from a file is not merged when it lies further ahead than this.
inline constexpr std::uint64_t kMaxAheadMs = 86'400'000;

struct Stamp {
  std::uint64_t wall = 0;
  std::uint16_t counter = 0;
  std::string device;
  bool operator==(const Stamp&) const = default;
  // The text form: wall zero-padded to 13 digits, counter as 4 lowercase hex.
  std::string to_string() const;
};

// Order by (wall, counter) only.
std::strong_ordering order(const Stamp& a, const Stamp& b);

// Wall of exactly 13 decimal digits, counter of exactly 4 hex digits (either
// case), device of exactly 8 characters (the rest after the second '-').
std::optional<Stamp> parse(std::string_view text);

std::string format(std::uint64_t wall, std::uint16_t counter, std::string_view device);

// Compares two stamp texts by (wall, counter); none when either does not parse.
std::optional<std::strong_ordering> compare(std::string_view a, std::string_view b);

// The clock of one store. Thread-safe.
class Hlc {
 public:
  explicit Hlc(std::string device, std::uint64_t wall = 0, std::uint16_t counter = 0);
  Hlc(const Hlc&) = delete;
  Hlc& operator=(const Hlc&) = delete;

  const std::string& device() const { return device_; }
  std::pair<std::uint64_t, std::uint16_t> state() const;

 private:
  friend std::string tick(Hlc&, std::uint64_t);
  friend void observe(Hlc&, std::string_view);
  std::string device_;
  mutable std::mutex mu_;
  std::uint64_t wall_;
  std::uint16_t counter_;
};

// A new stamp, greater than every stamp this clock made or observed.
std::string tick(Hlc& clock, std::uint64_t now_ms);
// The same at the current time of rez::clock.
std::string tick(Hlc& clock);
// Takes a parsed stamp's (wall, counter) when greater; ignores what does not parse.
void observe(Hlc& clock, std::string_view text);
// observe, unless the stamp's wall lies more than kMaxAheadMs after now_ms.
// True when the stamp was taken into account (merged or already behind).
bool observe_unless_far_ahead(Hlc& clock, std::string_view text, std::uint64_t now_ms);

}  // namespace rez::store::hlc

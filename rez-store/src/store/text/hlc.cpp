/*
 * Produces and reads clock stamps, and keeps a clock that moves forward even when system time
 * doesn't. Local events go through tick, which advances the shared wall and counter under the
 * mutex and formats the result. Foreign stamps go through parse and then observe, which raises the
 * same state so that later ticks sort after them.
 */
#include "store/text/hlc.hpp"

#include <charconv>
#include <cstdio>

#include "base/clock/clock.hpp"
#include "base/text/text.hpp"

namespace rez::store::hlc {

// Thirteen is a minimum width, so a larger wall is written in full, though parse would refuse it.
// Even 20 digits with the counter and dashes take 26 characters, which fits the buffer.
std::string format(std::uint64_t wall, std::uint16_t counter, std::string_view device) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%013llu-%04x-", static_cast<unsigned long long>(wall),
                        static_cast<unsigned>(counter));
  std::string out(buf, static_cast<std::size_t>(n));
  out += device;
  return out;
}

std::string Stamp::to_string() const { return format(wall, counter, device); }

std::strong_ordering order(const Stamp& a, const Stamp& b) {
  if (auto c = a.wall <=> b.wall; c != 0) return c;
  return a.counter <=> b.counter;
}

std::optional<Stamp> parse(std::string_view text) {
  std::size_t d1 = text.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  // Only the first two dashes separate fields, so the device may contain more of them.
  std::size_t d2 = text.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  std::string_view wall = text.substr(0, d1);
  std::string_view counter = text.substr(d1 + 1, d2 - d1 - 1);
  std::string_view device = text.substr(d2 + 1);
  if (wall.size() != 13 || counter.size() != 4) return std::nullopt;
  if (!rez::text::valid_utf8(device) || rez::text::char_count(device) != 8) return std::nullopt;
  Stamp s;
  auto [p1, e1] = std::from_chars(wall.data(), wall.data() + wall.size(), s.wall);
  // from_chars stops at the first unsuitable character without an error, so the end pointer must
  // be checked too. It also accepts no plus sign.
  if (e1 != std::errc() || p1 != wall.data() + wall.size()) return std::nullopt;
  auto [p2, e2] = std::from_chars(counter.data(), counter.data() + counter.size(), s.counter, 16);
  if (e2 != std::errc() || p2 != counter.data() + counter.size()) return std::nullopt;
  s.device = std::string(device);
  return s;
}

std::optional<std::strong_ordering> compare(std::string_view a, std::string_view b) {
  auto sa = parse(a);
  auto sb = parse(b);
  if (!sa || !sb) return std::nullopt;
  return order(*sa, *sb);
}

Hlc::Hlc(std::string device, std::uint64_t wall, std::uint16_t counter)
    : device_(std::move(device)), wall_(wall), counter_(counter) {}

std::pair<std::uint64_t, std::uint16_t> Hlc::state() const {
  std::lock_guard lock(mu_);
  return {wall_, counter_};
}

std::string tick(Hlc& clock, std::uint64_t now_ms) {
  std::uint64_t wall;
  std::uint16_t counter;
  {
    std::lock_guard lock(clock.mu_);
    if (clock.wall_ >= now_ms) {
      clock.counter_ = static_cast<std::uint16_t>(clock.counter_ + 1);
      // The counter wrapped from ffff to 0000. Carrying one millisecond into the wall keeps the
      // new stamp greater than the last.
      if (clock.counter_ == 0) ++clock.wall_;
    } else {
      clock.wall_ = now_ms;
      clock.counter_ = 0;
    }
    wall = clock.wall_;
    counter = clock.counter_;
  }
  return format(wall, counter, clock.device_);
}

std::string tick(Hlc& clock) {
  std::int64_t now = rez::clock::now_unix_ms();
  return tick(clock, now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

void observe(Hlc& clock, std::string_view text) {
  auto s = parse(text);
  if (!s) return;
  std::lock_guard lock(clock.mu_);
  // Only a strictly greater pair is taken, so an old or repeated stamp can't move the clock back.
  if (s->wall > clock.wall_ || (s->wall == clock.wall_ && s->counter > clock.counter_)) {
    clock.wall_ = s->wall;
    clock.counter_ = s->counter;
  }
}

bool observe_unless_far_ahead(Hlc& clock, std::string_view text, std::uint64_t now_ms) {
  auto s = parse(text);
  if (!s) return false;
  // The first comparison protects the unsigned subtraction, which would wrap to a huge value for a
  // stamp in the past. A stamp exactly at the limit is accepted.
  if (s->wall > now_ms && s->wall - now_ms > kMaxAheadMs) return false;
  // observe takes the mutex itself, so it must not be held here.
  observe(clock, text);
  return true;
}

}  // namespace rez::store::hlc

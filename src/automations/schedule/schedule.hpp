#pragma once
// The schedule trigger's time: a five-field cron, an interval (`every`) or
// one wall-clock time (`at`), in an IANA zone (the machine's when none is
// named); the next fire after an instant, the fires a stopped service
// missed, the fires due at one tick, the next runs the validate route
// shows, and the active-hours test. Instants are Unix milliseconds; the
// zones' rules are the time-zone database's, through ICU. A local time in
// a gap takes the offset before the gap, one in a fold its first occurrence.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::schedule {

struct CronSpec {
  std::array<bool, 60> minutes{};
  std::array<bool, 24> hours{};
  std::array<bool, 32> days{};
  std::array<bool, 13> months{};
  std::array<bool, 7> weekdays{};  // 0 Sunday
  bool days_starred = false;
  bool weekdays_starred = false;
};
Result<CronSpec> parse_cron(std::string_view text);
// "6h", "90m", "30s", "1d": seconds, from 10 s to a year.
Result<std::int64_t> parse_interval(std::string_view text);

// A zone of the time-zone database (shared, cheap to copy).
class Zone {
 public:
  struct Impl;
  explicit Zone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // The offset from UTC in force at the instant, in milliseconds.
  std::int64_t offset_at(std::int64_t instant_ms) const;
  // The instant of a local minute (minutes since 1970-01-01 00:00 of the
  // wall clock); none when the zone cannot tell.
  std::optional<std::int64_t> instant_of(std::int64_t local_minute) const;
  std::string name() const;

 private:
  std::shared_ptr<const Impl> impl_;
};
// The named zone ("" or blank: the machine's, else UTC); an unknown name is
// its sentence.
Result<Zone> zone_named(std::string_view name);
Result<Zone> zone_of(const json::Value& trigger);

struct Cron {
  CronSpec spec;
  Zone zone;
};
struct Every {
  std::int64_t interval_ms = 0;
  std::int64_t anchor_ms = 0;
};
struct At {
  std::int64_t instant_ms = 0;
};
using Compiled = std::variant<Cron, Every, At>;
Result<Compiled> compile(const json::Value& trigger, std::int64_t anchor_ms);

std::optional<std::int64_t> next_after(const Compiled& c, std::int64_t t);
std::vector<std::int64_t> next_n(const Compiled& c, std::int64_t from, std::int64_t until, std::size_t n);

struct MissedSummary {
  std::int64_t first = 0, last = 0;
  std::uint64_t count = 0;
};
// The fires in (a, b].
std::optional<MissedSummary> count_between(const Compiled& c, std::int64_t a, std::int64_t b);

struct Window {
  std::optional<MissedSummary> missed;
  std::vector<std::int64_t> due;  // ascending, at most 50
  bool run_once = false;
};
// At a tick: the fires after `from` older than a minute are missed (one
// catch-up when not skipping and the newest is within the grace), the
// newer ones up to now are due.
Window window(const Compiled& c, std::int64_t from, std::int64_t now, bool skip, std::uint32_t grace_minutes);

// The next n fires after `from` as UTC texts with milliseconds; empty when
// the document's trigger is no schedule or does not compile.
std::vector<std::string> next_runs(const json::Value& document, std::int64_t from, std::size_t n);

struct ActiveHours {
  std::string from, to;
  std::vector<int> days;  // 1 Monday .. 7 Sunday; empty: every day
};
bool in_active_hours(const ActiveHours& hours, const Zone& zone, std::int64_t now);

// The schedule trigger's findings: (path, message).
std::vector<std::pair<std::string, std::string>> validate(const json::Value& trigger);

// validate registered as the check of the trigger kind "schedule".
void register_check();

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace rez::schedule

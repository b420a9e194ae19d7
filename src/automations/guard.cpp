/*
 * Judges a triggered run against its limits and supplies the text and stamp helpers around that
 * decision. A run passes through an ordered chain of checks, and the first one that objects
 * returns a skip with a reason word and a sentence, the latter built partly from the window text.
 * Hashing a definition first drops its stamps and puts members in a fixed order, so equal content
 * gives equal digests. Nothing here keeps state between calls, and the clock is read only where
 * the caller passes no instant.
 */
#include "automations/guard.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "automations/automation_spec.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/digest/digest.hpp"

namespace rez::automations {

namespace {

Admission skipped(std::string reason, std::string sentence) {
  return Admission{Admit::Skip, std::move(reason), std::move(sentence)};
}

// Rebuilds the value with object members in byte order at every depth, while lists keep their
// order because it is part of their meaning. {"b":1,"a":{"d":1,"c":2}} becomes
// {"a":{"c":2,"d":1},"b":1}.
json::Value sorted(const json::Value& v) {
  if (const json::Object* o = v.get_object()) {
    std::vector<std::pair<std::string, const json::Value*>> order;
    for (const auto& [k, m] : *o) order.emplace_back(k, &m);
    // Only names and pointers into `v` are sorted. The stable sort keeps members of equal name in
    // their given order, so the result does not vary.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object out;
    for (const auto& [k, m] : order) out.push_back(k, sorted(*m));
    return json::Value(std::move(out));
  }
  if (const json::Array* a = v.get_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(sorted(e));
    return json::Value(std::move(out));
  }
  return v;
}

}  // namespace

std::string window_text(const ActiveHours& w) {
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  std::vector<int> days;
  for (int d : w.days)
    if (d >= 1 && d <= 7) days.push_back(d);
  std::sort(days.begin(), days.end());
  // unique drops only neighbouring repeats, so it needs the sort before it: {3,1,3,9} loses the 9,
  // becomes {1,3,3} and then {1,3}.
  days.erase(std::unique(days.begin(), days.end()), days.end());
  std::string out = w.from + " to " + w.to;
  for (std::size_t i = 0; i < days.size(); ++i) {
    out += i == 0 ? " on " : ", ";
    out += kDays[days[i] - 1];
  }
  return out;
}

bool outside_local(const ActiveHours& w, std::optional<std::int64_t> unix_ms) {
  const auto from = automation_spec::parse_clock_time(w.from);
  const auto to = automation_spec::parse_clock_time(w.to);
  if (!from || !to) return false;
  const std::time_t secs = static_cast<std::time_t>((unix_ms ? *unix_ms : clock::now_unix_ms()) / 1000);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return false;
  const int minute = local.tm_hour * 60 + local.tm_min;
  int weekday = local.tm_wday == 0 ? 7 : local.tm_wday;  // 1 Monday .. 7 Sunday
  bool inside;
  // The start belongs to the window and the end does not: 09:00 to 17:00 holds 09:00 but not
  // 17:00. Equal times give an empty window, so every instant is outside.
  if (*from <= *to) {
    inside = minute >= *from && minute < *to;
  } else {
    // Past midnight: the part after midnight belongs to the day the window began.
    inside = minute >= *from || minute < *to;
    // For 22:00 to 06:30 on Monday, Tuesday 05:00 is minute 300, below 390, so the weekday steps
    // back to 1 and matches. Monday 05:00 steps back to 7 and does not.
    if (minute < *to) weekday = weekday == 1 ? 7 : weekday - 1;
  }
  if (inside && !w.days.empty()) inside = std::find(w.days.begin(), w.days.end(), weekday) != w.days.end();
  return !inside;
}

Admission admit_run(const GuardInput& def, const RunContext& ctx) {
  // An unset `ctx.outside` falls back to the local clock; calling an empty std::function would
  // throw.
  const auto outside = [&](const ActiveHours& w, std::optional<std::int64_t> at) {
    return ctx.outside ? ctx.outside(w, at) : outside_local(w, at);
  };
  if (ctx.hours_apply) {
    if (def.active_hours && outside(*def.active_hours, std::nullopt))
      return skipped("inactive-hours",
                     "outside the active hours (" + window_text(*def.active_hours) + ", this machine's clock)");
    // The schedule's window is judged at `schedule_ms`, not at the present moment as the guard's
    // own hours are.
    if (ctx.schedule_ms && def.schedule_hours && outside(*def.schedule_hours, ctx.schedule_ms))
      return skipped("inactive-hours", "outside the active hours (" + window_text(*def.schedule_hours) + ")");
  }
  if (ctx.running > 0 && def.concurrency == "skip")
    return skipped("concurrency", "a run of this automation is already going (concurrency: skip)");
  if (def.cooldown_sec > 0 && ctx.last_start_ms) {
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    // The bound is tested before multiplying, so the product cannot wrap. Above 9223372036854775 s
    // the span is simply the largest signed value, which also keeps the casts below positive.
    const std::uint64_t span = def.cooldown_sec > static_cast<std::uint64_t>(limit / 1000)
                                   ? static_cast<std::uint64_t>(limit)
                                   : def.cooldown_sec * 1000;
    // The sum is clamped in the same way: a cooldown too long to add ends at the largest instant
    // instead of overflowing.
    const std::int64_t end = *ctx.last_start_ms > limit - static_cast<std::int64_t>(span)
                                 ? limit
                                 : *ctx.last_start_ms + static_cast<std::int64_t>(span);
    // The end itself is free: with 60 s, a start 59999 ms ago is skipped and one 60000 ms ago
    // passes.
    if (ctx.now_ms < end)
      return skipped("cooldown",
                     "within the cooldown of " + std::to_string(def.cooldown_sec) + " s after the last run");
  }
  // A given limit replaces either default, upwards too, and a limit of 0 skips every run that gets
  // this far.
  const std::uint64_t cap = def.max_per_day ? *def.max_per_day : (def.action_kind == "agent" ? 6 : 24);
  if (ctx.started_last_day >= cap)
    return skipped("cap", "the limit of " + std::to_string(cap) + " runs in 24 hours is reached");
  // Past this line a run is going and concurrency is not "skip", so any other word acts as
  // "queue".
  if (ctx.running == 0) return Admission{Admit::Run, {}, {}};
  if (ctx.waiting)
    return skipped("concurrency", "a run is going and one is already waiting (concurrency: queue holds one)");
  return Admission{Admit::Queue, {}, {}};
}

// Both optionals are tested before they are read, so a row without a reason or sentence does not
// equal an empty text.
bool same_skip(const std::optional<LedgerRow>& row, std::string_view id, std::string_view reason,
               std::string_view sentence) {
  return row && row->status == "skipped" && row->reason && *row->reason == reason && row->sentence &&
         *row->sentence == sentence && row->automation_id == id;
}

std::string definition_hash(const json::Value& definition) {
  // The erasing is done on a copy, which leaves the caller's definition with its stamps.
  json::Value copy = definition;
  if (json::Object* o = copy.get_object()) {
    o->erase("updatedAt");
    o->erase("createdAt");
  }
  return store::digest::sha256_hex(json::write(sorted(copy)));
}

Result<std::filesystem::path> project_repo_dir(std::string_view project_id, const std::optional<std::string>& repo) {
  const std::string id(project_id);
  const std::string path = repo ? std::string(text::trim(*repo)) : std::string();
  if (path.empty())
    return fail("project '" + id +
                           "' has no repository folder, and a project's automations are kept in its repository "
                           "(.rez/automations). Set the repository in the Git tab, or make this a machine-wide "
                           "automation");
  const std::filesystem::path p(path);
  if (!p.is_absolute())
    return fail("the repository path of project '" + id + "' must be absolute, not '" + path + "'");
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be examined gets the same sentence
  // as a missing one or a plain file.
  if (!std::filesystem::is_directory(p, ec))
    return fail("there is no folder at " + path + " (the repository of project '" + id + "')");
  return p;
}

std::string next_stamp(const std::optional<std::string>& previous, std::int64_t now_ms) {
  std::int64_t stamp = now_ms;
  if (previous)
    if (auto ms = time::parse_rfc3339(*previous)) {
      // Adding 1 to the largest value would overflow, so that one is kept as it is.
      const std::int64_t candidate = *ms == std::numeric_limits<std::int64_t>::max() ? *ms : *ms + 1;
      // Taking the larger keeps stamps growing even when the clock was set back; text that does
      // not parse leaves just the present time.
      stamp = std::max(stamp, candidate);
    }
  return time::rfc3339_ms_from_unix_ms(std::max<std::int64_t>(stamp, 0));
}

std::string next_stamp(const std::optional<std::string>& previous) {
  return next_stamp(previous, clock::now_unix_ms());
}

}  // namespace rez::automations

/*
 * Turns a schedule trigger (a cron, an interval or a single date) into a compiled form and answers
 * when it fires. Everything rests on next_after, which gives the first instant strictly after a
 * given one; the listing, the count of missed runs and the polling window repeat it from the last
 * answer. Instants are Unix milliseconds in UTC, while cron matching works on local minutes since
 * 1970 and converts through the ICU zone at the end. Reading errors come back as sentences that
 * validate ties to the trigger's fields. Nothing is kept between calls except the check put into
 * the automation registry.
 */
#include "automations/schedule/schedule.hpp"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "automations/automation_spec.hpp"
#include "automations/registry.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::schedule {

namespace {

constexpr std::int64_t kMinute = 60'000;
// Bounds the step-by-step count of missed runs in count_between; beyond it the count is estimated.
constexpr std::uint64_t kWalkCap = 5001;
// The most due instants one window hands back.
constexpr std::size_t kDueCap = 50;

// Rounds down where C++ division rounds toward zero, so times before 1970 fall on the right day:
// minute -1 over 1440 gives day -1, and floor_mod gives minute 1439 of it. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The whole text must be a number that fits 32 bits; an empty text, a sign, trailing characters or
// an overflow give none.
std::optional<std::uint32_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One value as a name or a number. A name counts from lo, so "jan" with lo 1 is 1 and "wed" with
// lo 0 is 3; names are matched without regard to ASCII case.
Result<std::uint32_t> cron_value(std::string_view field, std::string_view v, std::uint32_t lo,
                                              std::uint32_t hi, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (text::ascii_iequals(v, names[i])) return static_cast<std::uint32_t>(i) + lo;
  auto n = digits(v);
  if (!n || *n < lo || *n > hi)
    return fail(std::string(field) + ": " + quoted(v) + " is not between " + std::to_string(lo) + " and " +
                           std::to_string(hi));
  return *n;
}

// Reads a comma-separated list of *, a value or a range, each with an optional /step, into a set
// indexed by the value itself; hence the size hi + 1, with entries below lo staying false. The
// first item that does not read fails the whole field.
Result<std::vector<bool>> cron_field(std::string_view field, std::string_view text, std::uint32_t lo,
                                                  std::uint32_t hi, const std::vector<std::string_view>& names = {}) {
  std::vector<bool> set(hi + 1, false);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t slash = item.find('/');
    // An empty item comes from an empty field, a doubled comma or one at either end; the last is
    // caught because the loop runs once more after a final comma.
    if (item.empty() || (slash != std::string_view::npos && item.find('/', slash + 1) != std::string_view::npos))
      return fail(std::string(field) + ": cannot read " + quoted(item));
    std::uint32_t step = 1;
    const bool stepped = slash != std::string_view::npos;
    if (stepped) {
      auto s = digits(item.substr(slash + 1));
      if (!s || *s < 1) return fail(std::string(field) + ": the step in " + quoted(item) + " must be 1 or more");
      step = *s;
    }
    const std::string_view range = item.substr(0, slash);
    std::uint32_t a = lo, b = hi;
    // The star keeps the full span lo to hi set above.
    if (range == "*") {
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      const std::size_t dash2 = range.find('-', dash + 1);
      auto x = cron_value(field, range.substr(0, dash), lo, hi, names);
      if (!x) return std::unexpected(x.error());
      auto y = cron_value(field, range.substr(dash + 1, dash2 == std::string_view::npos ? std::string_view::npos : dash2 - dash - 1),
                          lo, hi, names);
      if (!y) return std::unexpected(y.error());
      if (*x > *y) return fail(std::string(field) + ": the range " + quoted(range) + " runs backwards");
      a = *x;
      b = *y;
    } else {
      auto v = cron_value(field, range, lo, hi, names);
      if (!v) return std::unexpected(v.error());
      a = *v;
      // A single value with a step runs on to the end of the field: 5/15 in minutes gives 5, 20,
      // 35 and 50. Without a step it is that value alone.
      b = stepped ? hi : *v;
    }
    // Counted in 64 bits so that a step near the 32-bit limit ends the loop instead of wrapping
    // round.
    for (std::uint64_t v = a; v <= b; v += step) set[v] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

template <std::size_t N>
void copy_into(std::array<bool, N>& out, const std::vector<bool>& in) {
  for (std::size_t i = 0; i < N && i < in.size(); ++i) out[i] = in[i];
}

// A string member; one of another type counts as missing, so callers fall back as if it had not
// been written.
const json::Value* member(const json::Value& v, std::string_view k) {
  const json::Value* m = v.find(k);
  return m && m->is_string() ? m : nullptr;
}

std::string format_ms(std::int64_t ms) { return time::rfc3339_ms_from_unix_ms(ms); }

}  // namespace

// Days from 1970-01-01 to a Gregorian date, negative before it. The year is taken to start in
// March, so a leap day comes last and month lengths need no table. For 1970-01-01: year 1969, era
// 4, year of era 369, day of year 306, day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. mp counts months from March, so 10 and 11 are January and
// February, which belong to the next calendar year; the last line adds it.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Splits at any run of white space and reads the five fields. Reading stops at the first bad one,
// day-of-week being tried first, so a text with several mistakes reports one.
Result<CronSpec> parse_cron(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  if (pieces.size() != 5)
    return fail("a cron has five fields (minute hour day-of-month month day-of-week), got " +
                           std::to_string(pieces.size()) + ": " + quoted(text));
  CronSpec c;
  auto dow = cron_field("day-of-week", pieces[4], 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"});
  if (!dow) return std::unexpected(dow.error());
  auto minute = cron_field("minute", pieces[0], 0, 59);
  if (!minute) return std::unexpected(minute.error());
  auto hour = cron_field("hour", pieces[1], 0, 23);
  if (!hour) return std::unexpected(hour.error());
  auto dom = cron_field("day-of-month", pieces[2], 1, 31);
  if (!dom) return std::unexpected(dom.error());
  auto month = cron_field("month", pieces[3], 1, 12,
                          {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"});
  if (!month) return std::unexpected(month.error());
  copy_into(c.minutes, *minute);
  copy_into(c.hours, *hour);
  copy_into(c.days, *dom);
  copy_into(c.months, *month);
  // Sunday may be written 0 or 7; both fold into entry 0, the number cron_next computes for it.
  c.weekdays[0] = (*dow)[0] || (*dow)[7];
  for (int d = 1; d <= 6; ++d) c.weekdays[d] = (*dow)[d];
  c.days_starred = pieces[2].starts_with('*');
  c.weekdays_starred = pieces[4].starts_with('*');
  return c;
}

Result<std::int64_t> parse_interval(std::string_view raw) {
  auto secs = automation_spec::parse_interval(raw);
  if (!secs) return std::unexpected(secs.error());
  return static_cast<std::int64_t>(*secs);
}

struct Zone::Impl {
  std::unique_ptr<icu::TimeZone> tz;
  std::string name;
};

// The offset from UTC in force at a UTC instant, daylight saving included. When ICU reports an
// error it is 0, which reads the time as UTC.
std::int64_t Zone::offset_at(std::int64_t instant_ms) const {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  impl_->tz->getOffset(static_cast<UDate>(instant_ms), false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return static_cast<std::int64_t>(raw) + dst;
}

// The UTC instant of a local minute. FORMER takes the offset before a clock change in both odd
// cases: a time the clocks skip lands after the gap (02:30 becomes 03:30 when 02:00 jumps to
// 03:00), and a time that occurs twice means its first pass.
std::optional<std::int64_t> Zone::instant_of(std::int64_t local_minute) const {
  const std::int64_t local = local_minute * kMinute;
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  if (const auto* basic = dynamic_cast<const icu::BasicTimeZone*>(impl_->tz.get()))
    basic->getOffsetFromLocal(static_cast<UDate>(local), UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER, raw, dst, status);
  else
    impl_->tz->getOffset(static_cast<UDate>(local), true, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  return local - raw - dst;
}

std::string Zone::name() const { return impl_->name; }

// An empty or blank name means the machine's own zone, or UTC when ICU cannot tell it.
Result<Zone> zone_named(std::string_view raw) {
  const std::string_view name = text::trim(raw);
  auto impl = std::make_shared<Zone::Impl>();
  icu::UnicodeString id;
  if (name.empty()) {
    impl->tz.reset(icu::TimeZone::createDefault());
    impl->tz->getID(id);
    if (id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) {
      impl->tz.reset(icu::TimeZone::createTimeZone("UTC"));
      id = "UTC";
    }
  } else {
    impl->tz.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))));
    impl->tz->getID(id);
    // ICU answers an unknown name with a placeholder zone instead of an error, so the id has to be
    // compared.
    if (!impl->tz || id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID))
      return fail(quoted(name) +
                             " is not a time zone this machine knows (use a name such as America/Mexico_City, "
                             "Europe/Berlin or UTC)");
  }
  id.toUTF8String(impl->name);
  return Zone(std::shared_ptr<const Zone::Impl>(std::move(impl)));
}

Result<Zone> zone_of(const json::Value& trigger) {
  const json::Value* tz = member(trigger, "timezone");
  return zone_named(tz ? tz->as_string() : "");
}

namespace {

// Reads a written local date and time. The added Z makes the parser take the clock reading as if
// it were UTC; instant_of then applies the real offset. In a zone two hours ahead, 2026-11-01
// 09:00 becomes 07:00 UTC. Seconds are dropped by the division to minutes.
Result<std::int64_t> at_instant(std::string_view written, const Zone& zone) {
  std::string t(text::trim(written));
  if (t.size() == 16) t += ":00";
  for (char& c : t)
    if (c == ' ') c = 'T';
  t += "Z";
  auto ms = time::parse_rfc3339(t);
  if (!ms) return fail(quoted(written) + " is not a date and time (use 2026-11-01 09:00)");
  auto at = zone.instant_of(floor_div(*ms, kMinute));
  if (!at) return fail(quoted(written) + " is not a date and time this zone has");
  return *at;
}

// Walks local minutes from the one after t and jumps over a whole month, day or hour that does not
// match, so that rare schedules stay cheap. The order matters: each test relies on the larger unit
// already matching.
std::optional<std::int64_t> cron_next(const Cron& c, std::int64_t t) {
  std::int64_t cand = floor_div(t + c.zone.offset_at(t), kMinute) + 1;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(floor_div(cand, 1440), y, m, d);
  // Nine years reach across the longest gap between leap days: from March 2096 the walk goes to
  // the end of 2104 and still finds 29 February 2104. A date that does not exist, such as 30
  // February, ends here with none.
  const std::int64_t end = days_from_civil(y + 9, 1, 1) * 1440;
  while (cand < end) {
    const std::int64_t day = floor_div(cand, 1440);
    civil_from_days(day, y, m, d);
    const std::int64_t in_day = floor_mod(cand, 1440);
    const int hour = static_cast<int>(in_day / 60), minute = static_cast<int>(in_day % 60);
    if (!c.spec.months[m]) {
      const std::int64_t ny = m == 12 ? y + 1 : y;
      const unsigned nm = m == 12 ? 1 : m + 1;
      cand = days_from_civil(ny, nm, 1) * 1440;
      continue;
    }
    // Day 0 was a Thursday, which is 4 when Sunday is 0.
    const int w = static_cast<int>(floor_mod(day + 4, 7));
    const bool dom = c.spec.days[d], dow = c.spec.weekdays[w];
    // With both day fields restricted either one is enough: "0 9 13 * 5" fires on each 13th and on
    // each Friday. When one starts with a star, both must match, so a plain star leaves the
    // decision to the other.
    const bool day_ok = (c.spec.days_starred || c.spec.weekdays_starred) ? (dom && dow) : (dom || dow);
    if (!day_ok) {
      cand = (day + 1) * 1440;
      continue;
    }
    if (!c.spec.hours[hour]) {
      cand = day * 1440 + (hour + 1) * 60;
      continue;
    }
    if (!c.spec.minutes[minute]) {
      ++cand;
      continue;
    }
    auto at = c.zone.instant_of(cand);
    if (!at) return std::nullopt;
    // A match can still lie at or before t, because a local time in a repeated hour maps to its
    // first pass. Skipping it keeps the result strictly after t, which the loops built on
    // next_after need in order to advance.
    if (*at > t) return *at;
    ++cand;
  }
  return std::nullopt;
}

}  // namespace

// When several are written, cron wins over every, and every over at. The zone is read first, so a
// bad one refuses an interval as well, although intervals do not use it. anchor_ms matters to
// intervals alone.
Result<Compiled> compile(const json::Value& trigger, std::int64_t anchor_ms) {
  auto zone = zone_of(trigger);
  if (!zone) return std::unexpected(zone.error());
  if (const json::Value* cron = member(trigger, "cron")) {
    auto spec = parse_cron(cron->as_string());
    if (!spec) return std::unexpected(spec.error());
    return Compiled(Cron{*spec, *zone});
  }
  if (const json::Value* every = member(trigger, "every")) {
    auto secs = parse_interval(every->as_string());
    if (!secs) return std::unexpected(secs.error());
    return Compiled(Every{*secs * 1000, anchor_ms});
  }
  const json::Value* at = member(trigger, "at");
  if (!at) return fail("a schedule needs a cron, an every or an at");
  auto instant = at_instant(at->as_string(), *zone);
  if (!instant) return std::unexpected(instant.error());
  return Compiled(At{*instant});
}

// Strictly after t. An interval fires at its anchor and at whole steps from it: with anchor 1000
// and interval 300, t = 999 gives 1000, t = 1000 gives 1300 and t = 1300 gives 1600. The interval
// must not be zero, as it is the divisor.
std::optional<std::int64_t> next_after(const Compiled& c, std::int64_t t) {
  if (const auto* at = std::get_if<At>(&c)) return at->instant_ms > t ? std::optional(at->instant_ms) : std::nullopt;
  if (const auto* e = std::get_if<Every>(&c)) {
    if (t < e->anchor_ms) return e->anchor_ms;
    return e->anchor_ms + e->interval_ms * (floor_div(t - e->anchor_ms, e->interval_ms) + 1);
  }
  return cron_next(std::get<Cron>(c), t);
}

// At most n firings after from, up to and including until.
std::vector<std::int64_t> next_n(const Compiled& c, std::int64_t from, std::int64_t until, std::size_t n) {
  std::vector<std::int64_t> out;
  std::int64_t t = from;
  while (out.size() < n) {
    auto next = next_after(c, t);
    if (!next || *next > until) break;
    out.push_back(*next);
    t = *next;
  }
  return out;
}

// First, last and number of the firings after a, up to and including b; none when there are none.
std::optional<MissedSummary> count_between(const Compiled& c, std::int64_t a, std::int64_t b) {
  auto first = next_after(c, a);
  if (!first || *first > b) return std::nullopt;
  MissedSummary s{*first, *first, 1};
  // Intervals need no walk: with anchor 0, interval 10, a = 5 and b = 47, first is 10, last is 40
  // and the count is 30 / 10 + 1 = 4.
  if (const auto* e = std::get_if<Every>(&c)) {
    s.last = e->anchor_ms + e->interval_ms * floor_div(b - e->anchor_ms, e->interval_ms);
    s.count = static_cast<std::uint64_t>((s.last - s.first) / e->interval_ms + 1);
    return s;
  }
  for (;;) {
    auto next = next_after(c, s.last);
    if (!next || *next > b) return s;
    if (s.count >= kWalkCap) break;
    s.last = *next;
    ++s.count;
  }
  // Past the cap the remaining count is estimated from the average gap so far. For a cron that
  // fires each minute and a b ten hours after the last one walked, that adds 600 and gives 5601.
  // The floor of 1.0 keeps the divisor above zero.
  const double spacing = std::max(static_cast<double>(s.last - s.first) / static_cast<double>(kWalkCap), 1.0);
  const double more = std::max(0.0, std::round(static_cast<double>(b - s.last) / spacing));
  s.count = kWalkCap + static_cast<std::uint64_t>(more);
  // The walk resumes about three average gaps before b, so last comes from real firings without
  // visiting all those between.
  std::int64_t from = std::max(b - static_cast<std::int64_t>(3 * spacing), s.last);
  for (auto next = next_after(c, from); next && *next <= b; next = next_after(c, *next)) s.last = *next;
  return s;
}

Window window(const Compiled& c, std::int64_t from, std::int64_t now, bool skip, std::uint32_t grace_minutes) {
  Window w;
  if (from >= now) return w;
  const std::int64_t split = std::max(from, now - kMinute);
  if (from < split) w.missed = count_between(c, from, split);
  w.due = next_n(c, split, now, kDueCap);
  w.run_once = !skip && w.missed && now - w.missed->last <= static_cast<std::int64_t>(grace_minutes) * kMinute;
  return w;
}

// The coming firings as text for a whole automation document; empty when its trigger is not a
// schedule or does not compile.
std::vector<std::string> next_runs(const json::Value& document, std::int64_t from, std::size_t n) {
  const json::Value* trigger = document.find("trigger");
  const json::Value* kind = trigger ? member(*trigger, "kind") : nullptr;
  if (!kind || kind->as_string() != "schedule") return {};
  // Without a readable createdAt, intervals count from 1970-01-01 UTC.
  std::int64_t anchor = 0;
  if (const json::Value* created = member(document, "createdAt"))
    if (auto ms = time::parse_rfc3339(created->as_string())) anchor = *ms;
  auto compiled = compile(*trigger, anchor);
  if (!compiled) return {};
  std::vector<std::string> out;
  for (std::int64_t t : next_n(*compiled, from, std::numeric_limits<std::int64_t>::max(), n)) out.push_back(format_ms(t));
  return out;
}

// Whether local time lies in the window, from included and to excluded. Hours that do not read set
// no limit.
bool in_active_hours(const ActiveHours& hours, const Zone& zone, std::int64_t now) {
  const auto f = automation_spec::parse_clock_time(hours.from), t = automation_spec::parse_clock_time(hours.to);
  if (!f || !t) return true;
  const std::int64_t local = floor_div(now + zone.offset_at(now), kMinute);
  const std::int64_t day = floor_div(local, 1440);
  const int m = static_cast<int>(floor_mod(local, 1440));
  const int today = static_cast<int>(floor_mod(day + 3, 7)) + 1;  // 1970-01-01 was a Thursday (4)
  // Days run from 1 for Monday to 7 for Sunday; an empty list allows all of them.
  auto allowed = [&](int d) {
    return hours.days.empty() || std::find(hours.days.begin(), hours.days.end(), d) != hours.days.end();
  };
  if (*f < *t) return *f <= m && m < *t && allowed(today);
  // The window runs over midnight, and its early part belongs to the day it began: with 22:00 to
  // 06:00 on day 5, Saturday at 02:00 is allowed and Friday at 02:00 is not. Equal hours cover the
  // full day.
  if (m >= *f) return allowed(today);
  if (m < *t) return allowed(today == 1 ? 7 : today - 1);
  return false;
}

// Pairs of field path and sentence. A bad zone is returned alone, since compile would otherwise
// report it again under trigger.at.
std::vector<std::pair<std::string, std::string>> validate(const json::Value& trigger) {
  const json::Value* kind = member(trigger, "kind");
  if (!kind || kind->as_string() != "schedule") return {};
  std::vector<std::pair<std::string, std::string>> out;
  if (const json::Value* tz = member(trigger, "timezone"); tz && !text::trim(tz->as_string()).empty())
    if (auto z = zone_named(tz->as_string()); !z) return {{"trigger.timezone", z.error().message}};
  if (const json::Value* cron = member(trigger, "cron"))
    if (auto c = parse_cron(cron->as_string()); !c) out.emplace_back("trigger.cron", c.error().message);
  if (const json::Value* every = member(trigger, "every"))
    if (auto e = parse_interval(every->as_string()); !e) out.emplace_back("trigger.every", e.error().message);
  if (member(trigger, "at"))
    if (auto c = compile(trigger, 0); !c) out.emplace_back("trigger.at", c.error().message);
  return out;
}

// Must run before the "schedule" check is looked up in the registry. Settings that do not hold a
// json::Value give no problems, as any_cast on a pointer then yields null.
void register_check() {
  automations::register_trigger_check("schedule", [](const std::any& settings) {
    std::vector<automations::TriggerProblem> out;
    if (const auto* trigger = std::any_cast<json::Value>(&settings))
      for (auto& [path, message] : validate(*trigger)) out.push_back({std::move(path), std::move(message)});
    return out;
  });
}

}  // namespace rez::schedule

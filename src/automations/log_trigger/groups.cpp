/*
 * Decides which log lines matter to a trigger and when enough of one kind have come to fire it.
 * The trigger's JSON is compiled once into a rule; each batch is then filtered by level and
 * expression, redacted, reduced to a shape and counted under that shape's fingerprint. The map of
 * groups belongs to the caller and must be passed again with the next batch, since it holds the
 * counts, the recent times and the fired flags that keep a kind quiet during its cooldown.
 */
#include "automations/log_trigger/groups.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

namespace rez::log_trigger {

namespace {

constexpr std::size_t kMaxGroups = 1000;
constexpr std::size_t kMaxSamples = 50;

// Times taken from log lines can be far apart, so a difference that does not fit is clamped to the
// limit on its own side instead of overflowing, which would be undefined.
std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return a > b ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A level that came with the line wins over one detected in its text; a line without either counts
// as Info.
LogLevel level_of(const LogLine& l) {
  if (l.level) return *l.level;
  return lines::detect_level(l.text).value_or(LogLevel::Info);
}

// A missing key and a value that get_u64 refuses both come back empty, so callers fall back to
// their default for either.
std::optional<std::uint64_t> uint_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  std::uint64_t n = 0;
  if (v && v->get_u64(n)) return n;
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> compile_match(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  // The memory budget also bounds the compiled program: an expression that would exceed it fails
  // here as not ok.
  o.set_max_mem(262'144);
  auto r = std::make_shared<RE2>(pattern, o);
  if (!r->ok()) {
    std::string e = r->error();
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
    if (auto nl = e.rfind('\n'); nl != std::string::npos) e = e.substr(nl + 1);
    return fail(e.empty() ? std::string("invalid") : e);
  }
  return std::shared_ptr<const re2::RE2>(std::move(r));
}

// With neither match nor level the rule takes errors only. A match alone lifts the level limit,
// and a level given beside it sets one again, so the match has to be handled first.
Result<Rule> compile(const json::Value& t) {
  Rule rule;
  rule.min_level = LogLevel::Error;
  if (const json::Value* m = t.find("match"); m && m->is_string() && !trimmed(m->as_string()).empty()) {
    auto re = compile_match(trimmed(m->as_string()));
    if (!re) return fail("trigger.match is not a regular expression: " + re.error().message);
    rule.match = std::move(*re);
    rule.min_level.reset();
  }
  if (const json::Value* l = t.find("level"); l && l->is_string()) {
    std::string w = trimmed(l->as_string());
    for (char& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (w == "error")
      rule.min_level = LogLevel::Error;
    else if (w == "warn")
      rule.min_level = LogLevel::Warn;
    else if (w == "info")
      rule.min_level = LogLevel::Info;
    else if (w == "debug")
      rule.min_level = LogLevel::Debug;
    else
      return fail("trigger.level is error, warn, info or debug, not '" + l->as_string() + "'");
  }
  if (const json::Value* th = t.find("threshold"); th && th->is_object()) {
    // Zero is raised to one for both values. A count of 5 with a windowSec of 60 becomes 5 and
    // 60,000 ms; without a threshold the window stays 0, which ingest takes as no window.
    rule.count = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, uint_member(*th, "count").value_or(1)));
    rule.window_ms = static_cast<std::int64_t>(std::max<std::uint64_t>(1, uint_member(*th, "windowSec").value_or(1))) * 1000;
  }
  if (auto c = uint_member(t, "cooldownSec")) rule.cooldown_ms = static_cast<std::int64_t>(*c) * 1000;
  return rule;
}

namespace {
// The level when the rule asks for one (detected at most once a line).
bool passes(const Rule& rule, const LogLine& line, std::optional<LogLevel>& level) {
  // The level is handed back so that ingest need not detect it again; it stays empty when the rule
  // has no minimum.
  if (rule.min_level) {
    level = level_of(line);
    if (*level < *rule.min_level) return false;
  }
  // The expression sees the line as it was read, before redaction, and may match anywhere in it.
  if (rule.match) return RE2::PartialMatch(line.text, *rule.match);
  return true;
}
}  // namespace

bool accepts(const Rule& rule, const LogLine& line) {
  std::optional<LogLevel> level;
  return passes(rule, line, level);
}

std::vector<FiredGroup> ingest(Groups& groups, const Rule& rule, const std::vector<LogLine>& batch, std::int64_t now) {
  std::vector<std::string> fired;
  for (const LogLine& line : batch) {
    std::optional<LogLevel> level;
    if (!passes(rule, line, level)) continue;
    const std::int64_t t = line.at.value_or(now);
    // Redaction comes before the shape, the fingerprint and the samples, so nothing a group stores
    // is taken from the raw text, and lines that differ just in a redacted value fall into one
    // group.
    std::string text = lines::redact_and_cap(line.text);
    std::string shape = lines::normalise(text);
    const std::string fp = lines::fingerprint_of_shape(shape);
    auto it = groups.find(fp);
    // A fired group starts afresh once its kind has been silent for the cooldown. With 3,600,000
    // ms and a last line at 1,000, a line at 3,601,000 opens a new group, while one at 3,600,999
    // merely extends the silence needed.
    if (it != groups.end() && it->second.fired && minus(t, it->second.last_seen) >= rule.cooldown_ms) {
      groups.erase(it);
      it = groups.end();
    }
    if (it == groups.end()) {
      // Makes room by dropping the unfired group that has been silent longest. A fired one goes
      // only if there is no unfired one, because its cooldown is lost with it.
      if (groups.size() >= kMaxGroups) {
        auto victim = groups.end();
        for (auto g = groups.begin(); g != groups.end(); ++g) {
          if (victim == groups.end()) {
            victim = g;
            continue;
          }
          const bool better = (!g->second.fired && victim->second.fired) ||
                              (g->second.fired == victim->second.fired && g->second.last_seen < victim->second.last_seen);
          if (better) victim = g;
        }
        if (victim != groups.end()) groups.erase(victim);
      }
      Group g;
      if (!level) level = level_of(line);
      g.pattern = std::move(shape);
      g.first_seen = g.last_seen = t;
      g.level = *level;
      it = groups.emplace(fp, std::move(g)).first;
    }
    Group& g = it->second;
    g.last_seen = std::max(g.last_seen, t);
    // Lines after the firing one still count within the same batch, so the report covers them; in
    // later batches a fired group just has its last_seen moved on.
    if (g.fired && !g.fired_in_batch) continue;
    ++g.count;
    // A group at the highest level stays there: its lines need no reading.
    if (g.level != LogLevel::Error) {
      if (!level) level = level_of(line);
      g.level = std::max(g.level, *level);
    }
    if (g.samples.size() < kMaxSamples)
      g.samples.push_back(std::move(text));
    else
      g.samples_truncated = true;
    if (g.fired) continue;
    g.times.push_back(t);
    // With a window of 60,000 ms and times 0, 50,000 and 70,000, the last line pushes out the
    // first and two remain. A time exactly 60,000 ms old still counts.
    if (rule.window_ms > 0)
      while (!g.times.empty() && minus(t, g.times.front()) > rule.window_ms) g.times.pop_front();
    if (g.times.size() >= rule.count) {
      g.fired = g.fired_in_batch = true;
      fired.push_back(fp);
    }
  }
  std::vector<FiredGroup> out;
  for (const auto& fp : fired) {
    Group& g = groups.at(fp);
    // The report is a copy, as the group itself stays in the map to serve its cooldown.
    out.push_back(FiredGroup{fp, g.pattern, g.samples, g.first_seen, g.last_seen, g.count,
                             g.samples_truncated || g.samples.size() < g.count, g.level});
    g.fired_in_batch = false;
  }
  std::sort(out.begin(), out.end(), [](const FiredGroup& a, const FiredGroup& b) {
    return a.first_seen != b.first_seen ? a.first_seen < b.first_seen : a.fingerprint < b.fingerprint;
  });
  // Fired groups are kept for their cooldown and unfired ones for the window, but at least a
  // minute. This is measured from now, so groups whose kind never returns are cleared by later
  // batches as well.
  std::erase_if(groups, [&](const auto& e) {
    const Group& g = e.second;
    return g.fired ? minus(now, g.last_seen) >= rule.cooldown_ms
                   : minus(now, g.last_seen) > std::max<std::int64_t>(rule.window_ms, 60'000);
  });
  return out;
}

}  // namespace rez::log_trigger

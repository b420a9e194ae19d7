/*
 * Finds the level of a log line, hides secrets in it and reduces it to a shape by which similar
 * lines can be grouped. Level detection goes from structured forms to looser ones and stops at the
 * first that yields a known word or number. For grouping, text passes through redact_and_cap, then
 * normalise, then the hash of the resulting shape. The regular expressions for all of this sit in
 * one shared object built on first use, and normalise picks its shapes there by position.
 */
#include "automations/log_trigger/lines.hpp"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "base/json/parse.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::log_trigger {

std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  // Reached only by a value outside the enum.
  return "info";
}

namespace lines {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Syslog severities run downwards: 0 to 3 are errors, 4 is a warning, 5 and 6 are info, 7 is
// debug, and larger numbers have no level.
std::optional<LogLevel> syslog(std::uint64_t n) {
  if (n <= 3) return LogLevel::Error;
  if (n == 4) return LogLevel::Warn;
  if (n <= 6) return LogLevel::Info;
  if (n == 7) return LogLevel::Debug;
  return std::nullopt;
}

// Here numbers rise with severity, the reverse of syslog, so the same number means different
// things depending on the key it came from.
std::optional<LogLevel> scale(std::int64_t n) {
  if (n >= 50) return LogLevel::Error;
  if (n >= 40) return LogLevel::Warn;
  if (n >= 30) return LogLevel::Info;
  return LogLevel::Debug;
}

// Compiled once, shared by every thread.
struct Patterns {
  RE2::Options opts() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 syslog_pri{R"re(^\s*<(\d{1,3})>)re", opts()};
  RE2 keyed{R"re((?i)\b(?:level|lvl|severity|loglevel)\s*[=:]\s*"?([a-z]+)"?)re", opts()};
  RE2 bracket{R"re((?i)[\[<(]\s*(error|err|fatal|critical|panic|warn|warning|info|notice|debug|trace)\s*[\]>)])re", opts()};
  RE2 leading{R"re((?i)^\s*(error|err|fatal|panic|warn|warning)\s*[:!])re", opts()};
  // Takes a level word that follows a time and is itself followed by ':' or '!', as in "12:00:01
  // ERROR: disk full". The host and process part of a syslog line may stand in between.
  RE2 stamped{
      R"re((?i)^\s*[\[(]?\s*(?:\d{4}[-/]\d{2}[-/]\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:\s?(?:Z|UTC|[+-]\d{2}:?\d{2}))?(?:\s+\S+\s+[^\s:\[]+\[\d+\]:)?|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\s+\d{1,2}\s+\d{2}:\d{2}:\d{2}(?:\s+\S+\s+[^\s:]+(?:\[\d+\])?:)?|\d{2}:\d{2}:\d{2}(?:[.,]\d+)?)\s*[\])]?\s*[-|:]?\s*(error|err|fatal|critical|crit|panic|alert|emerg|warn|warning|notice|info|debug|trace|verbose)\s*[:!])re",
      opts()};
  RE2 priority{R"re(\bPRIORITY=([0-7])\b)re", opts()};
  RE2 upper{R"re(\b(ERROR|FATAL|CRITICAL|PANIC|SEVERE|WARN|WARNING|INFO|DEBUG|TRACE)\b)re", opts()};
  // A level letter joined to four digits and followed by white space, as in "E0102 ".
  RE2 letter{R"re(^([EWIF])\d{4}\s)re", opts()};
  RE2 crash{
      R"re(Traceback \(most recent call last\)|(?i:\bunhandled (?:exception|rejection|promise rejection)\b)|thread '[^']*' panicked|(?i:\bsegmentation fault\b)|\b[A-Za-z_.]+(?:Exception|Error): )re",
      opts()};

  // Secrets, in order, with their replacements.
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> secrets;
  // Shapes, in order.
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> shapes;

  // Order matters in both lists. Secrets are replaced one after another on the same text, and
  // normalise addresses the shapes as 0 to 3, so a shape added or moved here needs a change there.
  Patterns() {
    auto secret = [&](const char* p, const char* with) {
      secrets.emplace_back(std::make_unique<RE2>(p, opts()), with);
    };
    // Must run before the next pattern. That one would turn "Authorization: Bearer abcdefgh" into
    // "Authorization: [redacted] abcdefgh", and with the word Bearer gone this pattern could no
    // longer find the token.
    secret(R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})re", R"re(\1 [redacted])re");
    // The first group keeps the key, the separator and an opening quote, so "token=abcd" becomes
    // "token=[redacted]" and still shows what was there. Values under four characters are left
    // alone.
    secret(
        R"re((?i)((?:[a-z0-9_.-]*?(?:api[_-]?key|apikey|access[_-]?key|secret(?:[_-]?key)?|token|passwd|password|pwd|auth(?:orization)?|cookie|session(?:[_-]?id)?|client[_-]?secret|private[_-]?key))["']?\s*[=:]\s*["']?)[^\s"',;&]{4,})re",
        R"re(\1[redacted])re");
    secret(R"re(\b(?:sk|pk|rk)[_-](?:(?:live|test|proj|ant|api)[_-])*[A-Za-z0-9_-]{16,})re", "[redacted]");
    secret(R"re(\bgh[pousr]_[A-Za-z0-9]{20,})re", "[redacted]");
    secret(R"re(\bgithub_pat_[A-Za-z0-9_]{20,})re", "[redacted]");
    secret(R"re(\bxox[abposr]-[A-Za-z0-9-]{10,})re", "[redacted]");
    secret(R"re(\bAKIA[A-Z0-9]{16}\b)re", "[redacted]");
    secret(R"re(\bwhsec_[A-Za-z0-9+/=]{16,})re", "[redacted]");
    secret(R"re(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re", "[redacted]");
    // Keeps the scheme and user name of a URL and replaces the password between ':' and '@'.
    secret(R"re((?i)\b([a-z][a-z0-9+.-]*://[^\s/:@]+):[^\s/@]+@)re", R"re(\1:[redacted]@)re");
    auto shape = [&](const char* p, const char* with) { shapes.emplace_back(std::make_unique<RE2>(p, opts()), with); };
    // The five time shapes, in their order, as one pass: each becomes <time>.
    shape(R"re(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:\s?(?:Z|[+-]\d{2}:?\d{2}))?|\b(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\s+\d{1,2}\s+\d{2}:\d{2}:\d{2}\b|\d{1,2}/[A-Za-z]{3}/\d{4}:\d{2}:\d{2}:\d{2}(?:\s[+-]\d{4})?|\b\d{2}:\d{2}:\d{2}(?:[.,]\d+)?\b|\b\d{4}-\d{2}-\d{2}\b)re", "<time>");
    // Has to come before the hex pass, which would replace the 8 and 12 digit ends of such an id
    // and leave its middle parts to split the group.
    shape(R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re", "<id>");
    shape(R"re((?i)\b0x[0-9a-f]+\b|\b[0-9a-f]{7,}\b)re", "<hex>");
    // Covers prefixed ids such as "req_a1b2c3", but also hyphenated words such as "read-timeout",
    // which become <id> too.
    shape(R"re(\b[A-Za-z]{1,6}[_-][A-Za-z0-9]{6,}\b)re", "<id>");
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// from_chars accepts no leading '+', so it is removed first. The whole trimmed text must be a
// number that fits 32 bits: " +4 " gives 4, "4x" gives nothing.
std::optional<std::uint64_t> small_number(std::string_view s) {
  s = trim_ws(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// The first key that yields a level wins; an unknown word under one key lets the next be tried.
// Without any, a non-null "error" or "err", or a "stack" of any value, makes the line an error.
std::optional<LogLevel> from_json(const json::Value& o) {
  for (std::string_view key : {"level", "severity", "lvl", "levelname", "log.level", "PRIORITY"}) {
    const json::Value* v = o.find(key);
    if (!v) continue;
    const bool sys = key == "severity" || key == "PRIORITY";
    std::optional<LogLevel> got;
    if (v->is_string()) {
      got = level_from_word(v->as_string());
      if (!got && sys)
        if (auto n = small_number(v->as_string())) got = syslog(*n);
    } else if (v->is_number()) {
      std::int64_t n = 0;
      // A severity of 3 is read as syslog and gives Error, while a level of 3 goes by the rising
      // scale and gives Debug.
      if (v->get_i64(n)) got = sys && n >= 0 && n <= 7 ? syslog(static_cast<std::uint64_t>(n)) : scale(n);
    }
    if (got) return got;
  }
  for (std::string_view key : {"error", "err"})
    if (const json::Value* v = o.find(key); v && !v->is_null()) return LogLevel::Error;
  if (o.find("stack")) return LogLevel::Error;
  return std::nullopt;
}

}  // namespace

// s[at] is the first byte left out. While it is a UTF-8 continuation byte the cut moves back, so a
// character is not split: two characters of two bytes each, cut to 3, leave 2 bytes. The result
// points into s and lives no longer than it.
std::string_view cut_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t at = n;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return s.substr(0, at);
}

// An unknown word gives nothing instead of a default, which lets callers go on to their next way
// of finding a level.
std::optional<LogLevel> level_from_word(std::string_view word) {
  word = trim_ws(word);
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  std::string w(word);
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view e : {"error", "err", "fatal", "panic", "emerg", "alert", "crit", "critical", "severe"})
    if (w == e) return LogLevel::Error;
  if (w == "warn" || w == "warning") return LogLevel::Warn;
  if (w == "info" || w == "notice" || w == "log") return LogLevel::Info;
  if (w == "debug" || w == "trace" || w == "verbose") return LogLevel::Debug;
  return std::nullopt;
}

// A JSON object is parsed from the whole line, but the patterns see just its first 400 bytes,
// which bounds their cost on long lines. JSON that names no level falls through to the patterns.
std::optional<LogLevel> detect_level(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '{')
    if (auto v = json::parse(rest); v && v->is_object())
      if (auto l = from_json(*v)) return l;
  const Patterns& p = patterns();
  const std::string_view head = cut_bytes(line, 400);
  const re2::StringPiece in(head.data(), head.size());
  std::string g;
  int n = 0;
  // The number is facility times 8 plus severity, with 191 as the highest valid one. "<134>" gives
  // 134 % 8 = 6, which is Info.
  if (RE2::PartialMatch(in, p.syslog_pri, &n) && n < 192) return syslog(static_cast<std::uint64_t>(n % 8));
  if (RE2::PartialMatch(in, p.keyed, &g))
    if (auto l = level_from_word(g)) return l;
  for (const RE2* r : {&p.bracket, &p.leading, &p.stamped})
    if (RE2::PartialMatch(in, *r, &g))
      if (auto l = level_from_word(g)) return l;
  if (RE2::PartialMatch(in, p.priority, &n)) return syslog(static_cast<std::uint64_t>(n));
  // Matches capitals only, so "error" in ordinary prose does not set a level here.
  if (RE2::PartialMatch(in, p.upper, &g))
    if (auto l = level_from_word(g)) return l;
  if (RE2::PartialMatch(in, p.letter, &g)) {
    if (g == "E" || g == "F") return LogLevel::Error;
    if (g == "W") return LogLevel::Warn;
    return LogLevel::Info;
  }
  if (RE2::PartialMatch(in, p.crash)) return LogLevel::Error;
  return std::nullopt;
}

// Known values go first, then the patterns, and the cut comes last: cutting earlier could leave
// the front half of a secret too short for its pattern to recognise. The ellipsis adds three
// bytes, so a result can reach 2003.
std::string redact_and_cap(std::string_view text) {
  std::string out = known_values::redact_known_values(text);
  for (const auto& [r, with] : patterns().secrets) RE2::GlobalReplace(&out, *r, with);
  if (out.size() <= 2000) return out;
  std::string cut(cut_bytes(out, 2000));
  cut += "\xE2\x80\xA6";
  return cut;
}

// "user 42 failed in 1.5 s" becomes "user <n> failed in <n> s", the same as for other numbers. The
// input is cut to 1200 bytes before the passes and the shape to 300 after them, so lines that
// differ later than that share a shape.
std::string normalise(std::string_view text) {
  std::string s(cut_bytes(text, 1200));
  // A pass whose every match needs a byte the text lacks is not run: times
  // need ':' or '-' (or '/'), ids '-' or '_', hex runs seven hex digits in a
  // row or "0x".
  const auto has = [&](std::string_view any) { return s.find_first_of(any) != std::string::npos; };
  const auto hex_run = [&] {
    std::size_t run = 0;
    for (char c : s) {
      const bool h = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      run = h ? run + 1 : 0;
      if (run >= 7) return true;
    }
    return s.find("0x") != std::string::npos || s.find("0X") != std::string::npos;
  };
  const auto& shapes = patterns().shapes;
  // Each test must let through whatever its pattern can match; a shape widened in the constructor
  // needs its test here widened too, or the pass is skipped.
  if (has(":-/")) RE2::GlobalReplace(&s, *shapes[0].first, shapes[0].second);
  if (has("-")) RE2::GlobalReplace(&s, *shapes[1].first, shapes[1].second);
  if (hex_run()) RE2::GlobalReplace(&s, *shapes[2].first, shapes[2].second);
  if (has("-_")) RE2::GlobalReplace(&s, *shapes[3].first, shapes[3].second);
  // The last two passes by hand, in one walk: every number ("\d+(?:\.\d+)*")
  // becomes <n> and every run of white space one space, trimmed.
  std::string out;
  out.reserve(s.size());
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < s.size();) {
    if (digit(s[i])) {
      while (i < s.size() && digit(s[i])) ++i;
      // A dot belongs to the number only if a digit follows, so "1.2.3" is one <n> and "5."
      // becomes "<n>.".
      while (i + 1 < s.size() && s[i] == '.' && digit(s[i + 1])) {
        ++i;
        while (i < s.size() && digit(s[i])) ++i;
      }
      out += "<n>";
    } else if (space(s[i])) {
      while (i < s.size() && space(s[i])) ++i;
      // Writing the space only between other text trims both ends without a second pass.
      if (!out.empty() && i < s.size()) out += ' ';
    } else {
      out += s[i++];
    }
  }
  return std::string(cut_bytes(out, 300));
}

// For callers that hold just the text; ingest calls the two halves itself because it also keeps
// the shape.
std::string fingerprint(std::string_view text) { return fingerprint_of_shape(normalise(text)); }

// The first 8 bytes of the SHA-256 become 16 hex digits. Equal shapes give equal keys, so any
// change to the patterns or cuts above changes the fingerprints of the lines it affects.
std::string fingerprint_of_shape(std::string_view shape) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(shape.data()), shape.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace lines

}  // namespace rez::log_trigger

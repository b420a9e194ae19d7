/*
 * Recognises remote addresses on the artifacts host, compares remote addresses, and prepares what
 * git needs to sign in with a token. parse_artifacts_remote splits an address into host, namespace
 * and repository, and the comparisons rest on the canonical form rebuilt from those parts.
 * bearer_env and parse_expiry stand apart from this: one makes git configuration for a token, the
 * other turns an expiry time in text into Unix seconds. There is no shared state, and input that
 * does not fit gives an empty result rather than an error.
 */
#include "repo/git/artifacts_remote.hpp"

#include <vector>

#include "base/text/text.hpp"

namespace rez::git_credentials {

namespace {

bool remote_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!remote_name_char(c)) return false;
  return true;
}

// Slashes are dropped before ".git", so "a.git/" and "a" come out equal. The result is a view into
// the argument.
std::string_view without_endings(std::string_view s) {
  s = text::trim(s);
  while (s.ends_with('/')) s.remove_suffix(1);
  while (s.ends_with(".git")) s.remove_suffix(4);
  return s;
}

// A number of exactly `width` decimal digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t width) {
  // The length is tested first, so the loop cannot read past the end. Signs and spaces are refused
  // because each character must be a digit: "07" gives 0, then 0 * 10 + 7 = 7.
  if (at + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count with the year before, which puts the leap day at the end of the
  // counted year. For 1970-01-01 this gives y = 1969, era = 4, yoe = 369, doy = 306 and doe =
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string ArtifactsRemote::canonical() const { return "https://" + host + "/git/" + ns + "/" + repo; }

std::optional<ArtifactsRemote> parse_artifacts_remote(std::string_view url) {
  url = text::trim(url);
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = text::ascii_lower(url.substr(0, slash));
  // A user name or a port is refused outright, so two addresses cannot differ in a part that
  // canonical() would leave out.
  if (host.empty() || host.find_first_of("@:") != std::string::npos) return std::nullopt;
  // The host must be longer than the suffix, so the bare suffix with nothing in front is not
  // accepted.
  if (host.size() <= kArtifactsHostSuffix.size() || !host.ends_with(kArtifactsHostSuffix)) return std::nullopt;
  for (const char c : std::string_view(host).substr(0, host.size() - kArtifactsHostSuffix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = url.substr(slash + 1);
  while (true) {
    const std::size_t at = rest.find('/');
    // At the last part `at` is npos, and substr then takes all that is left.
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  // Exactly three parts: "git/ns/repo" fits, while "git/ns/repo/" has a fourth, empty part and is
  // refused.
  if (parts.size() != 3 || parts[0] != "git") return std::nullopt;
  std::string_view repo = parts[2];
  // A part that is just ".git" becomes empty here, and is_name then refuses it.
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  if (!is_name(parts[1]) || !is_name(repo)) return std::nullopt;
  return ArtifactsRemote{host, std::string(parts[1]), std::string(repo)};
}

bool same_artifacts_remote(std::string_view a, std::string_view b) {
  const auto x = parse_artifacts_remote(a);
  const auto y = parse_artifacts_remote(b);
  return x && y && x->canonical() == y->canonical();
}

bool same_remote(std::string_view a, std::string_view b) {
  // If only one of the two is an artifacts address the answer is false, because
  // same_artifacts_remote needs both to parse.
  if (parse_artifacts_remote(a) || parse_artifacts_remote(b)) return same_artifacts_remote(a, b);
  return without_endings(a) == without_endings(b);
}

git::EnvPairs bearer_env(std::string_view url, std::string_view token) {
  // The header is passed as configuration in the environment, limited to this url, so the token is
  // not written to .git/config. The returned pairs hold the token in plain text.
  return {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "http." + std::string(url) + ".extraheader"},
          {"GIT_CONFIG_VALUE_0", "Authorization: Bearer " + std::string(token)}};
}

std::optional<std::int64_t> parse_expiry(std::string_view s) {
  s = text::trim(s);
  // The shortest accepted form has 19 characters of date and time and then "Z". This test also
  // makes the fixed positions read below valid.
  if (s.size() < 20) return std::nullopt;
  const std::string_view zone = s.substr(19);
  if (zone != "Z" && zone != "+00:00") return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // A second of 60 is let through for leap seconds and counts as the first second of the next
  // minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  const std::int64_t t = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                         *h * 3600 + *mi * 60 + *se;
  if (t < 0) return std::nullopt;
  return t;
}

}  // namespace rez::git_credentials

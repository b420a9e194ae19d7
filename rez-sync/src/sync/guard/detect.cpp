/*
 * Finds credentials in text, judges which paths hold secrets, and blanks found values. scan_text
 * first asks the cheap may_hold_credential, then runs the patterns in their listed order and
 * passes each captured value through accept, which weeds out placeholders and ordinary names for
 * the looser rules. redact_text scans line by line, gathers the hits and clears them from the
 * whole text through redact_with_hits and redact_values. fingerprint and excerpt name and show a
 * hit without giving its value. The filter and the patterns must be changed together, since text
 * the filter turns away reaches no pattern.
 */
#include "sync/guard/detect.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "sync/guard/patterns.hpp"

namespace rez::guard {
namespace {

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends(std::string_view s, std::string_view p) { return s.ends_with(p); }

// Found anywhere in the lower-cased value, so "my-example-key" counts as a placeholder.
constexpr std::array<std::string_view, 20> kPlaceholderMarkers{
    "example", "your", "changeme", "change-me", "placeholder", "xxxx", "****", "....", "<", "${",
    "{{", "redacted", "dummy", "sample", "fake", "todo", "secret-here", "token-here", "insert", "replace"};

// Compared with the whole value, unlike the markers above: "password" is refused, "password1" is
// not.
constexpr std::array<std::string_view, 9> kStopValues{"pass",  "user",  "true",   "null",    "none",
                                                      "token", "false", "secret", "password"};

bool is_stop_value(std::string_view v) {
  const std::string lower = text::to_lower(v);
  for (auto s : kStopValues)
    if (lower == s) return true;
  return false;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Dashed or dotted names made of short words ("my-service-name"): three or
// more pieces, every one short, and not the mix of cases and digits a
// generated value has.
bool word_like(std::string_view v) {
  std::size_t nonempty = 0;
  bool all_short = true;
  std::size_t start = 0;
  // The index runs one past the end so that the last piece is closed as well. "my-service-name"
  // gives pieces of 2, 7 and 4 characters; a piece of 13 or more rules out a name.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '-' || v[i] == '_' || v[i] == '.') {
      const std::size_t len = i - start;
      if (len > 0) ++nonempty;
      if (len >= 13) all_short = false;
      start = i + 1;
    }
  }
  if (nonempty < 3 || !all_short) return false;
  bool upper = false, lower = false;
  std::size_t digits = 0;
  for (char c : v) {
    upper |= is_upper(c);
    lower |= is_lower(c);
    digits += is_digit(c);
  }
  // Only upper case, lower case and at least three digits together make a value of short pieces
  // look generated: "Ab1-cd2-ef3" is no name, "my-service-name" is one.
  return !upper || !lower || digits < 3;
}

// Whether a value looks generated: first its mix of digits and letters, then the entropy of its
// characters.
bool random_looking(std::string_view v) {
  std::size_t digits = 0, letters = 0;
  bool upper = false;
  for (char c : v) {
    digits += is_digit(c);
    letters += is_upper(c) || is_lower(c);
    upper |= is_upper(c);
  }
  // Needs at least 2 digits and 6 ASCII letters, and besides that either an upper-case letter or 6
  // digits.
  if (!(digits >= 6 || upper) || digits < 2 || letters < 6) return false;
  std::map<char32_t, std::size_t> counts;
  std::size_t n = 0;
  for (std::size_t i = 0; i < v.size();) {
    const auto d = text::decode_step(v.substr(i));
    ++counts[d.cp];
    ++n;
    // A step of at least one byte keeps the loop moving when nothing could be decoded.
    i += d.len > 0 ? d.len : 1;
  }
  // Shannon entropy in bits per character. Twenty characters made of ten different ones, each used
  // twice, give log2(10), about 3.32, and fail; sixteen different characters give 4 and pass.
  double h = 0;
  for (const auto& [c, k] : counts) {
    const double p = static_cast<double>(k) / static_cast<double>(n);
    h -= p * std::log2(p);
  }
  return h >= 3.7;
}

// The last word on a captured value. The rules not named here have a shape of their own and are
// taken as matched; the two looser groups need these tests to keep ordinary settings and names out
// of the findings.
bool accept(std::string_view rule, std::string_view value) {
  if (rule == "env-line" || rule == "url-password") return !looks_like_placeholder(value) && !is_stop_value(value);
  if (rule == "bearer-header" || rule == "keyword-entropy") {
    if (value.size() < 20 || looks_like_placeholder(value) || word_like(value)) return false;
    // A path or an address can be long and mixed enough to look random, so both are turned away
    // before the entropy is asked.
    if (value.starts_with('/') || value.find("//") != std::string_view::npos) return false;
    return random_looking(value);
  }
  return true;
}

// Goes left to right and does not look into what it has put in. The searched text must not be
// empty, or the loop would stay at one place for ever; redact_values passes only values of 4 bytes
// or more.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(what, at)) != std::string::npos; at = hit + what.size()) {
    out.append(s, at, hit - at);
    out.append(with);
  }
  // Each hit moves this past zero, so zero means that nothing was found and the string stays
  // untouched.
  if (at == 0) return;
  out.append(s, at);
  s = std::move(out);
}

// Whether the text holds the word at `at`, byte for byte: the scans below
// ask it at many places, and most differ in the word's second byte, which a
// loop finds without a call.
bool has_at(std::string_view text, std::size_t at, std::string_view word) {
  // The place must not lie beyond the end of the text, or the unsigned subtraction would wrap
  // round.
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (text[at + k] != word[k]) return false;
  return true;
}

// Whether the text holds the lower-case word at `at`, ASCII letters in any case.
bool has_ci_at(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - at < lower_word.size()) return false;
  // Setting bit 0x20 folds an ASCII capital onto its small letter. For a word made of letters no
  // other byte folds onto one, so the comparison stays exact.
  for (std::size_t k = 0; k < lower_word.size(); ++k)
    if ((text[at + k] | 0x20) != lower_word[k]) return false;
  return true;
}

// The characters every token body and long value of the detectors is made of.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
  return t;
}();
// Takes an unsigned char because a plain char above 127 may be negative and would index outside
// the table.
bool is_token_char(unsigned char c) { return kTokenChars[c]; }

constexpr std::array<std::string_view, 3> kOpeningLiterals{"-----BEGIN", "eyJ", "://"};
// The opening literal (its place in kOpeningLiterals, plus one) that starts
// with a character; no two start alike.
constexpr std::array<std::uint8_t, 256> kOpeningLiteralByFirst = [] {
  // Zero is left to mean that no literal starts with this character, hence the plus one.
  std::array<std::uint8_t, 256> t{};
  for (std::size_t k = 0; k < kOpeningLiterals.size(); ++k)
    t[static_cast<unsigned char>(kOpeningLiterals[k][0])] = static_cast<std::uint8_t>(k + 1);
  return t;
}();
constexpr std::array<std::string_view, 14> kTokenPrefixes{"_live_", "whsec_", "gh",  "github_pat_", "AKIA",
                                                          "ASIA",   "xox",    "AIza", "sk-",        "glpat-",
                                                          "npm_",   "SG.",    "ya29.", "hf_"};
// Searched for exactly as written, in capitals, unlike the keywords further down that match in any
// case.
constexpr std::array<std::string_view, 6> kSecretWords{"SECRET", "TOKEN", "PASSW", "API", "PRIVATE", "ACCESS"};

// Whether a run holds one of the token prefixes anywhere: one pass, each
// place tried only against the prefixes that begin with its character.
constexpr std::array<std::uint16_t, 256> kPrefixesByFirst = [] {
  // Bit k stands for kTokenPrefixes[k]. For 'g' the places 2, 3 and 9 are set, which makes 4 + 8 +
  // 512 = 524.
  std::array<std::uint16_t, 256> t{};
  for (std::size_t k = 0; k < kTokenPrefixes.size(); ++k)
    t[static_cast<unsigned char>(kTokenPrefixes[k][0])] |= static_cast<std::uint16_t>(1u << k);
  return t;
}();
// The masks have 16 bits; a seventeenth prefix would be lost in the cast and its tokens would pass
// the filter unseen.
static_assert(kTokenPrefixes.size() <= 16);
bool has_token_prefix(std::string_view run) {
  for (std::size_t i = 0; i < run.size(); ++i) {
    std::uint16_t which = kPrefixesByFirst[static_cast<unsigned char>(run[i])];
    for (std::size_t k = 0; which; ++k, which >>= 1)
      if ((which & 1u) && has_at(run, i, kTokenPrefixes[k])) return true;
  }
  return false;
}

}  // namespace

// A filter for the patterns, where false means that none of them can match and true means only
// that one might. Errors may therefore go one way alone: a new or wider pattern needs its
// condition here too, or scan_text gives nothing for its text without a sign.
bool may_hold_credential(std::string_view text) {
  std::size_t run = 0, longest = 0;
  bool equals = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The checks below know only ASCII, so text with any other byte is left to the patterns.
    if (c >= 0x80) return true;
    // private-key, jwt and url-password open with a literal.
    if (const auto lit = kOpeningLiteralByFirst[c]; lit && has_at(text, i, kOpeningLiterals[lit - 1]))
      return true;
    run = is_token_char(c) ? run + 1 : 0;
    longest = std::max(longest, run);
    equals = equals || c == '=';
  }
  // The others need a run of 15 token characters or "=".
  if (longest < 15 && !equals) return false;
  // token-prefix: a service's prefix inside a run of at least 15 token
  // characters (prefix and body are all token characters).
  if (longest >= 15)
    for (std::size_t i = 0; i < text.size();) {
      // A character outside the set leaves j equal to i, and the walk then steps one byte;
      // otherwise it jumps over the whole run, so each run is tried once.
      std::size_t j = i;
      while (j < text.size() && is_token_char(static_cast<unsigned char>(text[j]))) ++j;
      if (j - i >= 15 && has_token_prefix(text.substr(i, j - i))) return true;
      i = j == i ? i + 1 : j;
    }
  // env-line: an upper-case secret word and "=".
  if (equals)
    for (std::string_view w : kSecretWords)
      if (text.find(w) != std::string_view::npos) return true;
  // bearer-header and keyword-entropy: a keyword in any case and a value of
  // 20 token characters.
  if (longest < 20) return false;
  // The first letter, folded to lower case, picks the few keywords worth comparing. Where the
  // keyword stands in relation to the long run is not looked at; that is for the patterns to
  // decide.
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool keyword = false;
    switch (text[i] | 0x20) {
      case 't': keyword = has_ci_at(text, i, "token"); break;
      case 's': keyword = has_ci_at(text, i, "secret"); break;
      case 'p': keyword = has_ci_at(text, i, "passw") || has_ci_at(text, i, "private"); break;
      case 'a': keyword = has_ci_at(text, i, "api") || has_ci_at(text, i, "auth") || has_ci_at(text, i, "access"); break;
      case 'b': keyword = has_ci_at(text, i, "bearer"); break;
      case 'c': keyword = has_ci_at(text, i, "credential"); break;
      default: break;
    }
    if (keyword) return true;
  }
  return false;
}

// Matches only at the root of the path given, after any number of leading "./".
bool in_change_store(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path.starts_with(".rez/history/changes/");
}

bool in_review_runs(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path.starts_with(".rez/review-runs/");
}

// Judges by the path alone and in any letter case: first by the file's own name, then by the
// folders it lies in.
bool is_secret_file(std::string_view path) {
  const std::string lower = text::ascii_lower(path);
  const std::string_view p = lower;
  const auto slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // "prod.env" is secret and "prod.example.env" is not. The next test does the same for names like
  // ".env.local" against ".env.sample".
  if (ends(name, ".env") && !ends(name, ".example.env")) return true;
  if (starts(name, ".env.") && !ends(name, ".example") && !ends(name, ".sample") && !ends(name, ".template") &&
      !ends(name, ".dist"))
    return true;
  for (auto ext : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".kdbx", ".gpg", ".asc", ".tfvars",
                   ".tfstate", ".tfstate.backup"})
    if (ends(name, ext)) return true;
  // A prefix test, so "id_rsa_old" counts too; names ending in ".pub" are the public halves and
  // may be shared.
  for (auto key : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
    if (starts(name, key) && !ends(name, ".pub")) return true;
  for (auto exact : {".netrc", "_netrc", ".npmrc", ".pgpass", ".pypirc", ".htpasswd", "kubeconfig", "secrets.yml",
                     "secrets.json", "secrets.yaml", ".git-credentials", "credentials.json", "service-account.json"})
    if (name == exact) return true;
  std::string_view rest = p;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Exactly one slash is put in front, so ".ssh/config" at the very start matches "/.ssh/" while
  // "my.ssh/config" does not.
  std::string anchored(1, '/');
  anchored.append(rest);
  for (auto part : {"/.ssh/", "/.aws/", "/.gnupg/", "/.docker/config.json", "/.kube/", "/.local/machine.json"})
    if (anchored.find(part) != std::string::npos) return true;
  return in_change_store(p) || in_review_runs(p);
}

bool looks_like_placeholder(std::string_view value) {
  if (value.empty()) return true;
  const std::string lower = text::ascii_lower(value);
  for (auto m : kPlaceholderMarkers)
    if (lower.find(m) != std::string::npos) return true;
  // One character repeated (compared as characters, not bytes).
  const auto first = text::decode_step(value);
  const std::size_t step = first.len > 0 ? first.len : 1;
  // Steps by the byte length of the first character, so a two-byte letter repeated four times is
  // recognised like "7777". A single character counts as repeated as well.
  for (std::size_t i = step; i < value.size(); i += step)
    if (value.substr(i, step) != value.substr(0, step)) return false;
  return value.size() % step == 0;
}

std::vector<TextMatch> scan_text(std::string_view text) {
  std::vector<TextMatch> out;
  // Text above the limit gives an empty result, the same as text without a finding.
  if (text.size() > kScanLimit || !may_hold_credential(text)) return out;
  // Spans already claimed. A kind listed earlier wins a stretch of text over the later ones, so
  // the order of credential_kinds() decides which rule a value is reported under.
  std::vector<Pattern::Span> taken;
  for (const CredentialKind& kind : credential_kinds()) {
    for (std::size_t from = 0; from <= text.size();) {
      auto m = kind.pattern->find(text, from, kind.group);
      if (!m) break;
      // An empty match moves on by one, or the search would find it again without end.
      from = m->whole.end > m->whole.begin ? m->whole.end : m->whole.end + 1;
      if (!m->group) continue;
      const auto g = *m->group;
      bool overlaps = false;
      for (const auto& t : taken)
        if (g.begin < t.end && t.begin < g.end) overlaps = true;
      if (overlaps) continue;
      std::string_view value = text.substr(g.begin, g.end - g.begin);
      // A refused value is not marked as taken, so a later kind may still claim the same place.
      if (!accept(kind.id, value)) continue;
      taken.push_back(g);
      out.push_back({std::string(kind.id), std::string(kind.description), std::string(value)});
    }
  }
  return out;
}

// The zero bytes keep the parts apart, so "ab" with "c" does not hash like "a" with "bc". The path
// is part of the hash, so allowing a value in one file does not allow it in another. The 24
// characters are the length is_fingerprint asks for.
std::string fingerprint(std::string_view path, std::string_view rule, std::string_view value) {
  std::string in;
  in.append(path).push_back('\0');
  in.append(rule).push_back('\0');
  in.append(text::trim(value));
  return store::digest::sha256_hex(in).substr(0, 24);
}

std::string excerpt(std::string_view value) {
  const std::size_t n = text::char_count(value);
  // Below 12 characters nothing of the value is shown, from there on a quarter of it and at most
  // 4: 12 characters show 3, and 16 or more show 4. The number in brackets is the full length.
  const std::size_t k = n < 12 ? 0 : std::min<std::size_t>(n / 4, 4);
  std::string out(text::truncate_chars(value, k));
  out += "\u2026(";
  out += std::to_string(n);
  out += ')';
  return out;
}

std::string redact_values(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const auto& v : values)
    if (v.size() >= 4) replace_all(out, v, kRedacted);
  return out;
}

std::string redact_with_hits(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out(text);
  // A key block spans many lines while redact_text scans one at a time, so the recorded value
  // cannot hold the whole key. One such hit therefore clears each full block the pattern finds,
  // before the single values are replaced.
  bool key = false;
  for (const auto& [rule, value] : pairs) key |= rule == "private-key";
  if (key) {
    const Pattern& block = pem_block_pattern();
    std::string cleared;
    std::size_t at = 0;
    for (std::size_t from = 0; from <= out.size();) {
      auto m = block.find(out, from);
      if (!m) break;
      cleared.append(out, at, m->whole.begin - at);
      cleared.append(kRedacted);
      at = m->whole.end;
      from = m->whole.end > m->whole.begin ? m->whole.end : m->whole.end + 1;
    }
    // Adds what follows the last block, or the whole text when no block was found.
    cleared.append(out, std::min(at, out.size()));
    out = std::move(cleared);
  }
  std::vector<std::string> values;
  values.reserve(pairs.size());
  for (const auto& [rule, value] : pairs) values.push_back(value);
  return redact_values(out, values);
}

std::string redact_text(std::string_view text) {
  // What no line can match, the whole text cannot either.
  if (!may_hold_credential(text)) return std::string(text);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Scanning by line applies the size limit of scan_text to each line and not to the whole text.
  // The bound includes the end, so an empty last line ends the loop in the normal way.
  for (std::size_t start = 0; start <= text.size();) {
    const auto nl = text.find('\n', start);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    for (auto& m : scan_text(text.substr(start, end - start))) pairs.emplace_back(std::move(m.rule), std::move(m.value));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (pairs.empty()) return std::string(text);
  // Clears over the whole text, so a value found on one line also goes from lines where no pattern
  // matched it.
  return redact_with_hits(text, pairs);
}

}  // namespace rez::guard

/*
 * Decodes, checks, cuts, trims, case-maps, normalises and parses text held in string views.
 * Validation, counting, lossy decoding and Unicode trimming step through decode_step, so they
 * agree on where a character or a broken subpart ends. Long ASCII runs bypass it, since each such
 * byte is a character of its own. Case mapping and normalisation give ICU only non-ASCII text that
 * was first made or found well formed. The case map is held per thread and the normaliser once per
 * process. Returned views point into the caller's bytes, which must outlive them.
 */
#include "base/text/text.hpp"
#include "base/text/utf16.hpp"

#include "base/text/digits.hpp"
#include "base/text/percent.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace rez::text {

namespace {

inline bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// Well-formed sequences after Unicode Table 3-7. A mismatch after k good
// bytes makes those k bytes (at least one) one maximal subpart.
Decoded decode_step(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // need counts the bytes after the lead, while lo and hi bound the second byte alone. The
  // narrowed bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and values
  // above U+10FFFF (after F4), which the bit layout by itself would let through.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 == 0xE0) {
    need = 2; lo = 0xA0; cp = b0 & 0x0F;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    need = 2; cp = b0 & 0x0F;
  } else if (b0 == 0xED) {
    need = 2; hi = 0x9F; cp = b0 & 0x0F;
  } else if (b0 == 0xF0) {
    need = 3; lo = 0x90; cp = b0 & 0x07;
  } else if (in(b0, 0xF1, 0xF3)) {
    need = 3; cp = b0 & 0x07;
  } else if (b0 == 0xF4) {
    need = 3; hi = 0x8F; cp = b0 & 0x07;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF can never start a character, so one byte is given
    // up.
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    // The offending byte is left out of the length, because it may start the next character: E2 82
    // 41 gives a subpart of two bytes, and "A" is read afterwards.
    if (!in(b, l, h)) return {kReplacement, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool control_free(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Testing decoded values rather than bytes matters here: U+00C0 is C3 80, and its second byte
    // must not be taken for a C1 control.
    const auto d = decode_step(s.substr(i));
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
    i += d.len == 0 ? 1 : d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // The replacement happens before the length is chosen, so whatever number comes in, well-formed
  // UTF-8 goes out.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Twelve to sixteen bits take three bytes: U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time while there are no others.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      // memcpy reads the word without needing the address to be aligned.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    // The word held a high byte somewhere, but not necessarily first, so ASCII before it is
    // stepped over singly.
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_step(s.substr(i));
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string utf16le_to_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Integer division drops an odd last byte, so unit() never reads past the end.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // After a lone high surrogate only that unit is consumed; the one after it is read again on
    // its own.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_step(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      append_utf8(out, kReplacement);
    }
    // The length is at least 1 while bytes remain, even for a broken start, so the loop moves on.
    i += d.len;
  }
  return out;
}

namespace {

// Whole words of eight bytes below 0x80 from i on (each is one character).
std::size_t ascii_run(std::string_view s, std::size_t i, std::size_t most) {
  const std::size_t from = i;
  // The run is capped at most as well as at the end of the text, so a caller counting characters
  // down cannot overshoot.
  while (i + 8 <= s.size() && i - from + 8 <= most) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  return i - from;
}

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // A result of 0 means no full ASCII word starts here, and one character is then taken the slow
    // way.
    if (const std::size_t run = ascii_run(s, i, s.size())) {
      i += run;
      n += run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    i += (b < 0x80) ? 1 : decode_step(s.substr(i)).len;
    ++n;
  }
  return n;
}

std::size_t char_offset(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();  // never more characters than bytes
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    // With n = 21 in long ASCII text the first run covers 16 characters; the other 5 are fewer
    // than a word and go one by one.
    if (const std::size_t run = ascii_run(s, i, n)) {
      i += run;
      n -= run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    i += (b < 0x80) ? 1 : decode_step(s.substr(i)).len;
    --n;
  }
  return i;
}

std::string_view truncate_chars(std::string_view s, std::size_t n) { return s.substr(0, char_offset(s, n)); }

namespace {
bool text_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view prefix_bytes(std::string_view s, std::size_t n) {
  // Returning here also keeps s[n], the byte just after the cut, in range for the loop below.
  if (n >= s.size()) return s;
  while (n > 0 && text_continuation_byte(s[n])) --n;
  return s.substr(0, n);
}

std::string_view suffix_bytes(std::string_view s, std::size_t n) {
  // A view shorter than n would make the subtraction below wrap round.
  if (n >= s.size()) return s;
  std::size_t start = s.size() - n;
  while (start < s.size() && text_continuation_byte(s[start])) ++start;
  return s.substr(start);
}

bool keep_tail(std::string& buf, std::size_t max) {
  if (max >= buf.size()) return false;
  // With max 0 this is the buffer's size; buf[size] is the string's terminating null, no
  // continuation byte, so everything is erased.
  std::size_t start = buf.size() - max;
  while (start > 0 && text_continuation_byte(buf[start])) --start;
  const std::size_t nl = buf.find('\n', start);
  buf.erase(0, nl == std::string::npos ? start : nl + 1);
  return true;
}

bool is_whitespace(char32_t c) {
  // The ASCII White_Space characters are tab to carriage return and space.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  // The general category decides, so fractions and Roman numerals count as well as decimal digits.
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_step(s.substr(i));
    // An ill-formed byte is text, not white space, and stops the trimming.
    if (!d.valid || !is_whitespace(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // A byte below 0x80 is always a character of its own, whatever comes
  // before it, so a tail of such bytes is trimmed from the end; only when a
  // longer sequence is reached does the walk from the start decide.
  std::size_t tail = s.size();
  while (tail > 0 && static_cast<unsigned char>(s[tail - 1]) < 0x80) {
    if (!is_whitespace(static_cast<unsigned char>(s[tail - 1]))) return s.substr(0, tail);
    --tail;
  }
  s = s.substr(0, tail);
  // keep is the end of the last character that is not white space. For "x", U+3000, space, tab the
  // ASCII tail is gone by now; the walk sets keep to 1 at "x", and U+3000 does not move it.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    const Decoded d = decode_step(s.substr(i));
    i += d.len;
    if (!d.valid || !is_whitespace(d.cp)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string first_nonempty_line(std::string_view s) {
  while (true) {
    const std::size_t nl = s.find('\n');
    // When no line feed is left, nl is npos and substr takes the whole remainder.
    const std::string_view line = trim(s.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return {};
    s.remove_prefix(nl + 1);
  }
}

std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // A final line feed leaves rest empty, so a loop that runs until rest is empty gets no extra
  // blank line after "x\n". An empty line in the middle still comes back as an empty view, so the
  // loop must test rest, not the line.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string replace_all(std::string_view s, std::string_view what, std::string_view with) {
  // An empty pattern is found at every position without moving at forward, so the loop would not
  // end.
  if (what.empty()) return std::string(s);
  std::string out;
  std::size_t at = 0;
  // The search runs over the source, never over the output, so a replacement that contains the
  // pattern is not replaced again.
  for (auto hit = s.find(what); hit != std::string_view::npos; hit = s.find(what, at)) {
    out.append(s, at, hit - at);
    out.append(with);
    at = hit + what.size();
  }
  out.append(s, at, std::string_view::npos);
  return out;
}

std::string single_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // Inside single quotes a POSIX shell takes every other character literally, so the quote
    // itself is the one case to handle.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  // Bytes of longer UTF-8 sequences are all 0x80 or above and cannot match, so a bytewise trim
  // does not split a character.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

namespace {

bool is_ascii(std::string_view s) {
  // Sixty-four bytes a step, their words or-ed together, then the rest.
  const char* p = s.data();
  std::size_t n = s.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; n >= 64; p += 64, n -= 64) {
    std::uint64_t w[8];
    std::memcpy(w, p, 64);
    // One high bit in any of the eight words survives the or, so a single test covers the block.
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kHigh) return false;
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & kHigh) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

UCaseMap* root_case_map() {
  // One map per thread, opened on first use and closed when the thread ends. A failed open is
  // remembered as null and not tried again in that thread.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) m = nullptr;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(m);
  }();
  return map.get();
}

using MapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view in, MapFn fn) {
  const std::string src = lossy_utf8(in);
  UCaseMap* m = root_case_map();
  if (!m) return src;
  // A first guess with room for growth: 10 bytes of source get a buffer of 23.
  std::string out(src.size() + src.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls do nothing when handed a failed status, so each attempt starts from a fresh one.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = fn(m, out.data(), static_cast<int32_t>(out.size()), src.data(),
                         static_cast<int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt fits; the extra byte
      // leaves room for a terminating null.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // On failure the caller gets the decoded text with its case unchanged, not an error.
    if (U_FAILURE(status)) return src;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return src;
}

}  // namespace

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned so that the shift below gives an index of 0 to 15: C3 becomes
  // 12 and 3, written "%C3".
  for (const unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes outside the ASCII letters are untouched, so the length and any UTF-8 sequences stay the
  // same.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<UnsignedFault> read_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  // Empty is reported only for a text with nothing in it; a lone "+" reaches read_digits with no
  // digits and comes back as InvalidDigit.
  if (s.empty()) return UnsignedFault::Empty;
  if (s.front() == '+') s.remove_prefix(1);
  return read_digits(s, max, out);
}

std::optional<UnsignedFault> read_digits(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty()) return UnsignedFault::InvalidDigit;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return UnsignedFault::InvalidDigit;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d <= max without overflowing. With max 255, "255" has v = 25 and 250 / 10 =
    // 25, which passes; "256" has 249 / 10 = 24 and is refused. If d is above max the subtraction
    // wraps, and the second test catches it.
    if (v > (max - d) / 10 || d > max) return UnsignedFault::TooLarge;
    v = v * 10 + d;
  }
  // out is written only on success; after a fault the caller's value is as it was.
  out = v;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  // A value in the optional is a fault, so the true branch is the failure.
  if (read_unsigned(s, std::numeric_limits<std::uint64_t>::max(), v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_int_in(std::string_view s, std::size_t start, std::size_t end) {
  // The range is checked first because boundary() indexes s, and substr throws on a start past the
  // end.
  if (start > end || end > s.size()) return std::nullopt;
  auto boundary = [&](std::size_t at) {
    return at == s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
  };
  if (!boundary(start) || !boundary(end)) return std::nullopt;
  std::string_view t = s.substr(start, end - start);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches the type's least value.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division rounds toward zero, which makes the limit exact: at v = -922337203685477580 a digit
    // 8 still fits and gives the minimum, while 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ci_ascii(std::string_view s, std::string_view suffix) {
  // The size test comes first, or the subtraction would wrap for a suffix longer than the text.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string to_lower(std::string_view s) {
  // ASCII text skips ICU and the lossy decoding, neither of which it needs.
  if (is_ascii(s)) return ascii_lower(s);
  return map_case(s, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) return ascii_upper(s);
  return map_case(s, &ucasemap_utf8ToUpper);
}

namespace {

const icu::Normalizer2* nfc_instance() {
  // Looked up once, with initialisation guarded by the language when threads race. ICU owns the
  // instance, so it is never deleted here.
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFCInstance(status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return n;
}

}  // namespace

bool is_nfc(std::string_view s) {
  if (is_ascii(s)) return true;
  // Ill-formed bytes are not NFC, which agrees with nfc() changing them to U+FFFD.
  if (!valid_utf8(s)) return false;
  const icu::Normalizer2* n = nfc_instance();
  if (!n) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UBool ok = n->isNormalizedUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), status);
  return U_SUCCESS(status) && ok;
}

std::string nfc(std::string_view in) {
  if (is_ascii(in)) return std::string(in);
  const std::string src = lossy_utf8(in);
  const icu::Normalizer2* n = nfc_instance();
  if (!n) return src;
  UErrorCode status = U_ZERO_ERROR;
  // piece only points into src, so src must stay unchanged until the normalising is done.
  const icu::StringPiece piece(src.data(), static_cast<int32_t>(src.size()));
  if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return src;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  // Cleared again because a failed check above would otherwise turn the next call into a no-op.
  status = U_ZERO_ERROR;
  n->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return src;
  return out;
}

}  // namespace rez::text

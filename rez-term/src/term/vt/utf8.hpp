#pragma once
// Small UTF-8 helpers of the terminal code.
#include <cstdint>
#include <string>
#include <string_view>

namespace rez::vt {

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// Decodes one character at s[i]; returns its length, 0 when the bytes there
// are not a valid UTF-8 sequence (len then is the maximal invalid subpart).
inline std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& c, std::size_t& bad_len) {
  auto b = static_cast<unsigned char>(s[i]);
  bad_len = 1;
  if (b < 0x80) { c = b; return 1; }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) { need = 1; c = b & 0x1F; }
  else if (b >= 0xE0 && b <= 0xEF) { need = 2; c = b & 0x0F; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
  else if (b >= 0xF0 && b <= 0xF4) { need = 3; c = b & 0x07; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
  else return 0;
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) { bad_len = j - i; return 0; }
    auto x = static_cast<unsigned char>(s[j]);
    if (x < lo || x > hi) { bad_len = j - i; return 0; }
    lo = 0x80; hi = 0xBF;
    c = (c << 6) | (x & 0x3F);
  }
  return j - i;
}

inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c; std::size_t bad;
    std::size_t n = decode_utf8(s, i, c, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Invalid sequences become U+FFFD, one for each maximal invalid subpart.
inline std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c; std::size_t bad;
    std::size_t n = decode_utf8(s, i, c, bad);
    if (n) { out.append(s.substr(i, n)); i += n; }
    else { out.append("\xEF\xBF\xBD"); i += bad; }
  }
  return out;
}

// The longest prefix of at most max bytes that ends on a character boundary.
inline std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace rez::vt

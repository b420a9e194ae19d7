#include "base/json/pick.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/reader.hpp"
#include "base/text/text.hpp"

namespace rez::json {

namespace {

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// Any JSON value read as TextIn::value reads it, step for step (so with the
// same failures at the same places, depth counted, strings' escapes and
// UTF-8 and numbers' range checked), but not built.
bool check(TextIn& in) {
  const int c = in.peek_ws();
  std::string_view s;
  switch (c) {
    case -1: return in.fail_peek(Syntax::EofValue);
    case 'n': in.eat(); return in.ident("ull");
    case 't': in.eat(); return in.ident("rue");
    case 'f': in.eat(); return in.ident("alse");
    case '"': return in.string(s);
    case '[': {
      if (!in.enter()) return false;
      in.eat();
      bool first = true;
      while (in.seq_next(first) > 0 && check(in)) {
      }
      in.leave();
      if (!in.end_seq()) {
        in.fix_position();
        return false;
      }
      return true;
    }
    case '{': {
      if (!in.enter()) return false;
      in.eat();
      bool first = true;
      while (in.map_next(first) > 0 && in.string(s) && in.map_colon() && check(in)) {
      }
      in.leave();
      if (!in.end_map()) {
        in.fix_position();
        return false;
      }
      return true;
    }
    default:
      if (c == '-' || is_ascii_digit(c)) {
        Number n;
        return in.number(n);
      }
      return in.fail_peek(Syntax::ExpectedValue);
  }
}

// The first of keys equal to key; keys.size() when none is.
std::size_t wanted(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return keys.size();
}

// out[i] and every later out whose key is the same.
void keep(std::span<const std::string_view> keys, std::span<Raw> out, std::size_t i, const Raw& value) {
  for (std::size_t k = i; k < keys.size() && k < out.size(); ++k)
    if (keys[k] == keys[i]) out[k] = value;
}

void clear(std::span<Raw> out) {
  for (auto& r : out) r = Raw();
}

// ---- the fast road
// Well-formed text read without the reader: wherever it has the least doubt
// (a failure, a key with escapes, a number that might be out of range,
// deep nesting) it gives up (kDoubt) and the text goes the exact road
// above, which then answers as the full parse does. So the fast road only
// ever accepts text the full parse accepts.

constexpr std::size_t kDoubt = static_cast<std::size_t>(-1);
constexpr int kFastDepth = 100;

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline std::size_t skip_ws(const char* d, std::size_t i, std::size_t n) {
  while (i < n && is_ws(d[i])) ++i;
  return i;
}
inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Four hex digits at d[i], or -1.
inline int hex4_pick(const char* d, std::size_t i, std::size_t n) {
  if (n - i < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex(d[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The first quote, backslash or control byte from i on (n when none);
// `high` is set when a byte of 0x80 or above lies before it.
inline std::size_t next_special(const char* d, std::size_t i, std::size_t n, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), controls = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(x, controls), controls));
    const unsigned special = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (special) {
      const int k = __builtin_ctz(special);
      if (highs & ((1u << k) - 1)) high = true;
      return i + static_cast<std::size_t>(k);
    }
    if (highs) high = true;
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    if (c >= 0x80) high = true;
  }
  return n;
}

// A string from its opening quote at i: the index past its closing quote.
std::size_t fast_string(const char* d, std::size_t i, std::size_t n) {
  const std::size_t start = ++i;
  bool high = false;
  while (true) {
    i = next_special(d, i, n, high);
    if (i >= n) return kDoubt;
    const char c = d[i];
    if (c == '"') {
      // Escapes decode to whole characters and are written in ASCII, so the
      // decoded text is valid UTF-8 exactly when these bytes are.
      if (high && !text::valid_utf8(std::string_view(d + start, i - start))) return kDoubt;
      return i + 1;
    }
    if (c != '\\' || i + 1 >= n) return kDoubt;
    switch (d[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': i += 2; continue;
      case 'u': break;
      default: return kDoubt;
    }
    const int u = hex4_pick(d, i + 2, n);
    if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return kDoubt;
    if (u < 0xD800 || u > 0xDBFF) {
      i += 6;
      continue;
    }
    if (i + 7 >= n || d[i + 6] != '\\' || d[i + 7] != 'u') return kDoubt;
    const int low = hex4_pick(d, i + 8, n);
    if (low < 0xDC00 || low > 0xDFFF) return kDoubt;
    i += 12;
  }
}

// A number at i: the index past it. An integer is never out of range (a
// large one becomes a float); a float is taken only when its magnitude is
// surely below the double range.
std::size_t fast_number(const char* d, std::size_t i, std::size_t n) {
  if (d[i] == '-') ++i;
  if (i >= n) return kDoubt;
  long long int_digits = 0;
  if (d[i] == '0') {
    ++i;
    if (i < n && is_ascii_digit(d[i])) return kDoubt;
  } else if (d[i] >= '1' && d[i] <= '9') {
    while (i < n && is_ascii_digit(d[i])) ++i, ++int_digits;
  } else {
    return kDoubt;
  }
  bool is_float = false;
  long long exp = 0;
  if (i < n && d[i] == '.') {
    ++i;
    if (i >= n || !is_ascii_digit(d[i])) return kDoubt;
    while (i < n && is_ascii_digit(d[i])) ++i;
    is_float = true;
  }
  if (i < n && (d[i] == 'e' || d[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (d[i] == '+' || d[i] == '-')) neg = d[i++] == '-';
    if (i >= n || !is_ascii_digit(d[i])) return kDoubt;
    int exp_digits = 0;
    while (i < n && is_ascii_digit(d[i])) {
      if (++exp_digits > 6) return kDoubt;
      exp = exp * 10 + (d[i++] - '0');
    }
    if (neg) exp = -exp;
    is_float = true;
  }
  if ((is_float || int_digits > 19) && int_digits + exp > 300) return kDoubt;
  return i;
}

std::size_t fast_value(const char* d, std::size_t i, std::size_t n, int depth) {
  if (i >= n) return kDoubt;
  switch (d[i]) {
    case '"': return fast_string(d, i, n);
    case 't': return n - i >= 4 && std::memcmp(d + i, "true", 4) == 0 ? i + 4 : kDoubt;
    case 'f': return n - i >= 5 && std::memcmp(d + i, "false", 5) == 0 ? i + 5 : kDoubt;
    case 'n': return n - i >= 4 && std::memcmp(d + i, "null", 4) == 0 ? i + 4 : kDoubt;
    case '[': {
      if (depth >= kFastDepth) return kDoubt;
      i = skip_ws(d, i + 1, n);
      if (i < n && d[i] == ']') return i + 1;
      while (true) {
        i = fast_value(d, i, n, depth + 1);
        if (i == kDoubt) return kDoubt;
        i = skip_ws(d, i, n);
        if (i >= n) return kDoubt;
        if (d[i] == ']') return i + 1;
        if (d[i] != ',') return kDoubt;
        i = skip_ws(d, i + 1, n);
      }
    }
    case '{': {
      if (depth >= kFastDepth) return kDoubt;
      i = skip_ws(d, i + 1, n);
      if (i < n && d[i] == '}') return i + 1;
      while (true) {
        if (i >= n || d[i] != '"') return kDoubt;
        i = skip_ws(d, fast_string(d, i, n), n);
        if (i >= n || d[i] != ':') return kDoubt;
        i = fast_value(d, skip_ws(d, i + 1, n), n, depth + 1);
        if (i == kDoubt) return kDoubt;
        i = skip_ws(d, i, n);
        if (i >= n) return kDoubt;
        if (d[i] == '}') return i + 1;
        if (d[i] != ',') return kDoubt;
        i = skip_ws(d, i + 1, n);
      }
    }
    default:
      if (d[i] == '-' || is_ascii_digit(d[i])) return fast_number(d, i, n);
      return kDoubt;
  }
}

// The object text at i (after its leading white space): the wanted values
// noted, true; false when in doubt.
bool fast_pick(std::string_view text, std::span<const std::string_view> keys, std::span<Raw> out,
               Raw (*make)(std::string_view)) {
  const char* d = text.data();
  const std::size_t n = text.size();
  std::size_t i = skip_ws(d, 0, n);
  if (i >= n || d[i] != '{') return false;
  i = skip_ws(d, i + 1, n);
  if (i < n && d[i] == '}') {
    i = i + 1;
  } else {
    while (true) {
      if (i >= n || d[i] != '"') return false;
      const std::size_t key_end = fast_string(d, i, n);
      if (key_end == kDoubt) return false;
      const std::string_view key(d + i + 1, key_end - i - 2);
      if (key.find('\\') != std::string_view::npos) return false;
      i = skip_ws(d, key_end, n);
      if (i >= n || d[i] != ':') return false;
      i = skip_ws(d, i + 1, n);
      const std::size_t start = i;
      i = fast_value(d, i, n, 1);
      if (i == kDoubt) return false;
      if (const std::size_t k = wanted(keys, key); k < keys.size()) keep(keys, out, k, make(text.substr(start, i - start)));
      i = skip_ws(d, i, n);
      if (i >= n) return false;
      if (d[i] == '}') {
        ++i;
        break;
      }
      if (d[i] != ',') return false;
      i = skip_ws(d, i + 1, n);
    }
  }
  return skip_ws(d, i, n) == n;
}

// ---- views over checked text

// The index past the string whose opening quote is at i.
inline std::size_t string_end(const char* d, std::size_t i, std::size_t n) {
  std::size_t j = i + 1;
  while (true) {
    const void* q = std::memchr(d + j, '"', n - j);
    if (!q) return n;
    std::size_t p = static_cast<std::size_t>(static_cast<const char*>(q) - d);
    std::size_t k = p;
    while (k > i + 1 && d[k - 1] == '\\') --k;
    if ((p - k) % 2 == 0) return p + 1;
    j = p + 1;
  }
}

// The index past the value at i.
std::size_t value_end(const char* d, std::size_t i, std::size_t n) {
  const char c = d[i];
  if (c == '"') return string_end(d, i, n);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t j = i; j < n;) {
      const char b = d[j];
      if (b == '"') {
        j = string_end(d, j, n);
        continue;
      }
      if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return n;
  }
  std::size_t j = i;
  while (j < n && d[j] != ',' && d[j] != '}' && d[j] != ']' && !is_ws(d[j])) ++j;
  return j;
}

}  // namespace

Result<bool, ParseError> pick(std::string_view text, std::span<const std::string_view> keys, std::span<Raw> out) {
  clear(out);
  if (fast_pick(text, keys, out, [](std::string_view t) { return Raw(t); })) return true;
  clear(out);
  // The exact road: non-objects, failures, and whatever the fast road doubted.
  TextIn in(text);
  auto failure = [&]() -> Result<bool, ParseError> {
    clear(out);
    ReadError e = in.take_error();
    return fail_with(ParseError{std::move(e.message), e.line, e.column});
  };
  if (in.peek_ws() != '{') {
    if (!check(in) || !in.end()) return failure();
    return false;
  }
  // As TextIn::value reads an object, with the wanted values' places noted.
  if (!in.enter()) return failure();
  in.eat();
  bool first = true;
  while (true) {
    std::string_view key;
    if (in.map_key(first, key) <= 0) break;
    const std::size_t i = wanted(keys, key);  // before the value: key may live in the reader's scratch
    if (!in.map_colon()) break;
    in.peek_ws();
    const std::size_t start = in.index();
    if (!check(in)) break;
    if (i < keys.size()) keep(keys, out, i, Raw(text.substr(start, in.index() - start)));
  }
  in.leave();
  if (!in.end_map()) {
    in.fix_position();
    return failure();
  }
  if (!in.end()) return failure();
  return true;
}

// Below, the text is known to be well formed: nothing can fail.

bool Raw::is_string(std::string_view s) const {
  if (!is_string()) return false;
  const std::string_view inner = text_.substr(1, text_.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == s;
  auto decoded = string();
  return decoded && *decoded == s;
}

std::optional<std::string> Raw::string() const {
  if (!is_string()) return std::nullopt;
  const std::string_view inner = text_.substr(1, text_.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  TextIn in(text_);
  std::string out;
  if (!in.string(out)) return std::nullopt;
  return out;
}

Value Raw::value() const {
  Value v;
  if (text_.empty()) return v;
  TextIn in(text_);
  if (!in.value(v)) return Value();
  return v;
}

bool Raw::pick(std::span<const std::string_view> keys, std::span<Raw> out) const {
  clear(out);
  if (!is_object()) return false;
  const char* d = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = skip_ws(d, 1, n);
  std::string decoded;
  while (i < n && d[i] == '"') {
    const std::size_t key_end = string_end(d, i, n);
    std::string_view key(d + i + 1, key_end - i - 2);
    if (key.find('\\') != std::string_view::npos) {
      decoded = Raw(text_.substr(i, key_end - i)).string().value_or(std::string());
      key = decoded;
    }
    i = skip_ws(d, key_end, n) + 1;  // past the colon
    i = skip_ws(d, i, n);
    const std::size_t start = i;
    i = value_end(d, i, n);
    if (const std::size_t k = wanted(keys, key); k < keys.size()) keep(keys, out, k, Raw(text_.substr(start, i - start)));
    i = skip_ws(d, i, n);
    if (i >= n || d[i] != ',') break;
    i = skip_ws(d, i + 1, n);
  }
  return true;
}

Raw::Elements Raw::elements() const {
  Elements e(is_array() ? text_ : std::string_view());
  e.pos_ = 1;  // past the bracket
  return e;
}

bool Raw::Elements::next(Raw& out) {
  const char* d = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = skip_ws(d, pos_, n);
  if (!first_) {
    if (i >= n || d[i] != ',') {
      text_ = {};
      return false;
    }
    i = skip_ws(d, i + 1, n);
  }
  if (i >= n || d[i] == ']') {
    text_ = {};
    return false;
  }
  first_ = false;
  const std::size_t end = value_end(d, i, n);
  out = Raw(text_.substr(i, end - i));
  pos_ = end;
  return true;
}

}  // namespace rez::json

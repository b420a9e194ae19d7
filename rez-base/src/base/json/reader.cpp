/*
 * Reads JSON by moving one cursor, pos_, over a text: value() builds a tree, skip() passes a value
 * over, and smaller steps serve callers that know what they expect. A failing step records its
 * error in error_, where the first failure stands. As calls unwind, the note functions add path
 * segments from the innermost outwards, and take_error() reverses them and resets the state. Loops
 * over seq_next() or map_key() finish with end_seq() or end_map(), which consumes the close and
 * also reports a failure from inside the loop. ReadError and the found-text helpers word the
 * result.
 */
#include "base/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "base/json/scan.hpp"
#include "base/json/write.hpp"

namespace rez::json {

namespace {

struct SyntaxInfo {
  std::string_view message;
  Category category;
};

// Indexed by the numeric value of Syntax, so the rows must stay in the order of its enumerators. A
// row added or moved here needs the same change there.
constexpr SyntaxInfo kSyntax[] = {
    {"EOF while parsing a list", Category::Eof},
    {"EOF while parsing an object", Category::Eof},
    {"EOF while parsing a string", Category::Eof},
    {"EOF while parsing a value", Category::Eof},
    {"expected `:`", Category::Syntax},
    {"expected `,` or `]`", Category::Syntax},
    {"expected `,` or `}`", Category::Syntax},
    {"expected ident", Category::Syntax},
    {"expected value", Category::Syntax},
    {"invalid escape", Category::Syntax},
    {"invalid number", Category::Syntax},
    {"number out of range", Category::Syntax},
    {"invalid unicode code point", Category::Syntax},
    {"control character (\\u0000-\\u001F) found while parsing a string", Category::Syntax},
    {"key must be a string", Category::Syntax},
    {"lone leading surrogate in hex escape", Category::Syntax},
    {"trailing comma", Category::Syntax},
    {"trailing characters", Category::Syntax},
    {"unexpected end of hex escape", Category::Syntax},
    {"recursion limit exceeded", Category::Syntax},
};

// Takes an int so that the -1 peek_ws() gives at the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence at p (its first byte 0x80 or
// above): no overlong forms, no surrogates, nothing above U+10FFFF; 0 when
// it is ill-formed.
inline std::size_t utf8_sequence(const char* p, std::size_t left) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const unsigned char c = u[0];
  std::size_t n;
  // The range allowed for the second byte. Some lead bytes narrow it below; the bytes after the
  // second always use the full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // n counts the bytes after the lead. Leads 0xC0 and 0xC1 are left out because they could only
  // spell code points below 0x80, which is overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    // E0 80 80 would be an overlong form, and ED A0 80 would be the surrogate U+D800; both fall
    // outside the narrowed range.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    // F0 needs at least 0x90 to reach U+10000, and F4 90 80 80 would be U+110000, just past the
    // last code point.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // left counts the lead byte too, so a sequence of n + 1 bytes needs left to be greater than n.
  // This keeps the reads below inside the text.
  if (left <= n) return 0;
  if (u[1] < lo || u[1] > hi) return 0;
  for (std::size_t i = 2; i <= n; ++i)
    if (u[i] < 0x80 || u[i] > 0xBF) return 0;
  return n + 1;
}

// Expects a code point up to U+10FFFF that is not a surrogate, and does not check;
// unicode_escape() sorts surrogates out first. For example U+00E9 gives 0xC0 | 3 and 0x80 | 0x29,
// the bytes C3 A9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 for a byte that is no hex digit, which hex4() turns into a failure after it has
// consumed all four bytes.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string: quote, backslash, controls.
struct StringStops {
  bool t[256];
  constexpr StringStops() : t() {
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStops;

}  // namespace

std::string_view syntax_message(Syntax s) { return kSyntax[static_cast<int>(s)].message; }

// ---------------------------------------------------------------- ReadError

ReadError::ReadError() = default;
ReadError::~ReadError() = default;
ReadError::ReadError(const ReadError&) = default;
ReadError::ReadError(ReadError&&) noexcept = default;
ReadError& ReadError::operator=(const ReadError&) = default;
ReadError& ReadError::operator=(ReadError&&) noexcept = default;

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Keys are joined by dots and indexes follow directly in brackets: key a, index 2, key b gives
// a[2].b. An unknown segment shows as a question mark, and an empty path as a single dot.
std::string ReadError::path_text() const {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& s : path) {
    switch (s.kind) {
      case Segment::Kind::Index:
        out += '[';
        out += std::to_string(s.index);
        out += ']';
        break;
      case Segment::Kind::Key:
      case Segment::Kind::Variant:
        if (!first) out += '.';
        out += s.key;
        break;
      case Segment::Kind::Unknown:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string ReadError::detail() const {
  // Also true for an empty path. A path made of nothing but question marks would tell the reader
  // nothing, so the prefix is dropped; one with any known segment is kept whole.
  bool only_unknown = std::all_of(path.begin(), path.end(),
                                  [](const Segment& s) { return s.kind == Segment::Kind::Unknown; });
  if (only_unknown) return text();
  return path_text() + ": " + text();
}

// ---------------------------------------------------------------- found texts

std::string found_text(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: break;
  }
  // NaN and the infinities are spelled out here, and finite values go through the same formatter
  // as written JSON.
  std::string s = "floating point `";
  if (std::isnan(n.f)) s += "NaN";
  else if (std::isinf(n.f)) s += n.f < 0 ? "-inf" : "inf";
  else format_f64_to(s, n.f);
  s += '`';
  return s;
}

// Quotes the string for a message and escapes control characters, so that the message stays on one
// line. Other bytes, multibyte sequences included, are copied as they are.
std::string found_string_text(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each continue moves on to the next byte of the loop; break only leaves the switch, for the
    // control test below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    std::uint32_t cp = 0;
    bool control = false;
    if (c < 0x20 || c == 0x7f) {
      cp = c;
      control = true;
    } else if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {  // C1 controls
        cp = d;
        control = true;
        ++i;
      }
    }
    if (control) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        int digit = static_cast<int>((cp >> shift) & 15);
        if (digit || started || shift == 0) {
          out += hex[digit];
          started = true;
        }
      }
      out += '}';
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::string found_bool_text(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

// The caller chooses the words for null. Numbers are wrapped in a Number so that they read the
// same whether they come from a built Value or straight from the text.
std::string found_text(const Value& v, std::string_view null_text) {
  Number n;
  switch (v.kind()) {
    case Kind::Null: return std::string(null_text);
    case Kind::Bool: return found_bool_text(v.as_bool());
    case Kind::Int:
      n.kind = Number::Kind::I64;
      n.i = v.as_int();
      return found_text(n);
    case Kind::Uint:
      n.kind = Number::Kind::U64;
      n.u = v.as_uint();
      return found_text(n);
    case Kind::Float:
      n.kind = Number::Kind::F64;
      n.f = v.as_float();
      return found_text(n);
    case Kind::String: return found_string_text(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// One name stands alone in its quotes, two are joined by "or", and three or more become a
// comma-separated list after "one of".
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

// ---------------------------------------------------------------- TextIn

bool TextIn::fail(std::size_t p, std::string message, Category c) {
  // The first failure wins. Callers rely on this: after a failed item they still call end_seq() or
  // end_map(), whose own complaints must not replace the real cause.
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  error_.category = c;
  if (p == static_cast<std::size_t>(-1)) {
    error_.line = 0;
    error_.column = 0;
    return false;
  }
  // fail_peek() asks for one byte past the cursor, which at the end of the text lies outside it.
  // For the text "[1" the cursor is at 2, p comes in as 3 and is cut to 2.
  p = std::min(p, text_.size());
  std::size_t line = 1, line_start = 0;
  const char* base = text_.data();
  const char* cur = base;
  const char* end = base + p;
  while (true) {
    const void* nl = std::memchr(cur, '\n', static_cast<std::size_t>(end - cur));
    if (!nl) break;
    ++line;
    cur = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(cur - base);
  }
  error_.line = line;
  error_.column = p - line_start;
  return false;
}

// For a byte that was looked at but not consumed: adding 1 gives that byte's column, counted from
// 1.
bool TextIn::fail_peek(Syntax s) {
  const auto& info = kSyntax[static_cast<int>(s)];
  return fail(pos_ + 1, std::string(info.message), info.category);
}

// For a byte already consumed: the cursor stands just after it, so pos_ itself is that byte's
// column. Choosing the wrong one of these two shifts the reported column by one.
bool TextIn::fail_here(Syntax s) {
  const auto& info = kSyntax[static_cast<int>(s)];
  return fail(pos_, std::string(info.message), info.category);
}

bool TextIn::fail_data_here(std::string message) { return fail(pos_, std::move(message), Category::Data); }

// For errors about a value's meaning raised where the place is not known. The position stays open
// until fix_position() fills it in from the cursor.
bool TextIn::fail_data(std::string message) {
  return fail(static_cast<std::size_t>(-1), std::move(message), Category::Data);
}

// Does nothing when there is no error or when it already has a position.
void TextIn::fix_position() {
  if (!failed_ || error_.line != 0) return;
  ReadError e = std::move(error_);
  // fail() ignores calls while failed_ is set, so the flag is cleared first. The path is put back
  // afterwards because it left error_ with the move above.
  failed_ = false;
  fail(pos_, std::move(e.message), e.category);
  error_.path = std::move(e.path);
}

// Segments were added from the innermost value outwards, so they are reversed into reading order.
// The error state is cleared, but the cursor stays where it was.
ReadError TextIn::take_error() {
  ReadError e = std::move(error_);
  std::reverse(e.path.begin(), e.path.end());
  error_ = ReadError();
  failed_ = false;
  return e;
}

// The key is copied, since the view may point into scratch_ or into a member that will not outlive
// the error.
void TextIn::note_key(std::string_view key) {
  error_.path.push_back(Segment{Segment::Kind::Key, std::string(key), 0});
}
void TextIn::note_index(std::size_t i) { error_.path.push_back(Segment{Segment::Kind::Index, {}, i}); }
void TextIn::note_variant(std::string_view v) {
  error_.path.push_back(Segment{Segment::Kind::Variant, std::string(v), 0});
}
void TextIn::note_unknown() { error_.path.push_back(Segment{Segment::Kind::Unknown, {}, 0}); }

// The caller has consumed the first letter and passes the rest. Each byte is consumed before it is
// compared, so the column is that of the first wrong letter: "nulx" fails at column 4.
bool TextIn::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here(Syntax::EofValue);
    char c = text_[pos_++];
    if (c != expected) return fail_here(Syntax::ExpectedIdent);
  }
  return true;
}

bool TextIn::hex4(std::uint16_t& out) {
  // With fewer than four bytes left this is an end of text, even if one of them is no hex digit.
  // The cursor must not be past the end here, or the unsigned subtraction would wrap.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here(Syntax::EofString);
  }
  int v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_val(text_[pos_ + i]);
    // A bad digit does not stop the loop: all four bytes are consumed first, so the error's column
    // is that of the fourth.
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail_here(Syntax::InvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Runs after the backslash and the u. A code outside the surrogate range is appended at once; a
// leading surrogate must be followed directly by a second escape holding a trailing one, and the
// two make one code point.
bool TextIn::unicode_escape(std::string& scratch) {
  std::uint16_t n;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(Syntax::LoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch, n);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_here(Syntax::EofString);
    if (text_[pos_] != want) {
      // Steps over the unexpected byte so that fail_here() reports its column.
      ++pos_;
      return fail_here(Syntax::UnexpectedEndOfHexEscape);
    }
    ++pos_;
  }
  std::uint16_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(Syntax::LoneLeadingSurrogate);
  // Each half carries ten bits. D83D and DE00 give 0x3D << 10 | 0x200, which is 0xF600, and adding
  // 0x10000 makes U+1F600.
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch, cp);
  return true;
}

// The caller has consumed the backslash. The decoded bytes are appended to scratch, and the cursor
// ends after the whole escape.
bool TextIn::parse_escape(std::string& scratch) {
  if (pos_ >= text_.size()) return fail_here(Syntax::EofString);
  char c = text_[pos_++];
  switch (c) {
    case '"': scratch += '"'; return true;
    case '\\': scratch += '\\'; return true;
    case '/': scratch += '/'; return true;
    case 'b': scratch += '\b'; return true;
    case 'f': scratch += '\f'; return true;
    case 'n': scratch += '\n'; return true;
    case 'r': scratch += '\r'; return true;
    case 't': scratch += '\t'; return true;
    case 'u': return unicode_escape(scratch);
    default: return fail_here(Syntax::InvalidEscape);
  }
}

// Expects the cursor on the opening quote. Without escapes the result is a view of the text
// itself; with escapes it is a view of scratch_, which the next string with an escape overwrites,
// so a caller that keeps it must copy it first.
bool TextIn::string(std::string_view& out) {
  ++pos_;  // the opening quote
  std::size_t start = pos_;
  bool copied = false;
  // Ill-formed UTF-8 is noted where it is met and refused after the closing
  // quote, so a string that is broken in other ways too fails as before.
  bool ill_formed = false;
  const std::size_t n = text_.size();
  const char* d = text_.data();
  while (true) {
    pos_ = detail::scan_string<true>(d, pos_, n);
    if (pos_ == n) return fail_here(Syntax::EofString);
    const auto c = static_cast<unsigned char>(d[pos_]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(d + pos_, n - pos_);
      if (len == 0) {
        // Steps one byte on and keeps scanning. start does not move, so these bytes remain part of
        // the current run.
        ill_formed = true;
        ++pos_;
      } else {
        pos_ += len;
      }
      continue;
    }
    if (c == '"') {
      // start marks the first byte not yet copied. If no escape was met, the whole string is one
      // run of the text and nothing is copied.
      if (!copied) {
        out = text_.substr(start, pos_ - start);
      } else {
        scratch_.append(d + start, pos_ - start);
        out = scratch_;
      }
      ++pos_;
      // Tested after the quote is consumed, so the column is that of the closing quote.
      if (ill_formed) return fail_here(Syntax::InvalidUnicode);
      return true;
    }
    if (c == '\\') {
      // scratch_ is cleared at the first escape only; later ones add to it. For a\nb the run "a"
      // is appended, then the newline, then start moves to b, and the closing quote appends that
      // last run.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(d + start, pos_ - start);
      ++pos_;
      if (!parse_escape(scratch_)) return false;
      start = pos_;
      continue;
    }
    // Quote, backslash and high bytes are dealt with above, so what stopped the scan is a control
    // byte.
    ++pos_;
    return fail_here(Syntax::ControlCharacter);
  }
}

// Copies the text, so the result does not depend on scratch_ and survives later reads.
bool TextIn::string(std::string& out) {
  std::string_view v;
  if (!string(v)) return false;
  out.assign(v.data(), v.size());
  return true;
}

// Integers that fit stay exact: U64 without a minus sign, I64 with one. Anything with a fraction
// or exponent, and integers too large for those, becomes a double.
bool TextIn::number(Number& out) {
  const std::size_t start = pos_;
  bool positive = true;
  if (peek() == '-') {
    ++pos_;
    positive = false;
  }
  if (pos_ >= text_.size()) return fail_here(Syntax::EofValue);
  char c = text_[pos_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    // A zero may not be followed by another digit, so 01 is refused at the 1.
    if (is_digit(peek())) return fail_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    // Nineteen digits always fit in 64 bits: only a longer run is checked
    // for overflow digit by digit.
    const std::size_t first = pos_ - 1;
    const char* d = text_.data();
    const std::size_t n = text_.size();
    while (pos_ < n && is_digit(d[pos_])) ++pos_;
    if (pos_ - first <= 19) {
      for (std::size_t i = first; i < pos_; ++i) sig = sig * 10 + static_cast<std::uint64_t>(d[i] - '0');
    } else {
      for (std::size_t i = first; i < pos_ && !overflow; ++i) {
        const auto digit = static_cast<std::uint64_t>(d[i] - '0');
        // Asks whether sig * 10 + digit would pass the maximum without computing it. For
        // 18446744073709551616, sig is 1844674407370955161 and the last digit 6 allows at most
        // 1844674407370955160, so it overflows; a last digit of 5 would still fit.
        if (sig > (UINT64_MAX - digit) / 10) overflow = true;
        else sig = sig * 10 + digit;
      }
    }
  } else {
    return fail_here(Syntax::InvalidNumber);
  }
  // sig is incomplete after an overflow, so the number is read again from its text as a double.
  bool is_float = overflow;
  if (peek() == '.' || peek() == 'e' || peek() == 'E') {
    is_float = true;
    if (!number_tail()) return false;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = sig;
      return true;
    }
    // -0 becomes a double because an integer cannot keep its sign. The magnitude may reach 2^63,
    // which is INT64_MIN; anything larger is held as a double.
    if (sig == 0 || sig > (static_cast<std::uint64_t>(INT64_MAX) + 1)) {
      out.kind = Number::Kind::F64;
      out.f = -static_cast<double>(sig);
      return true;
    }
    out.kind = Number::Kind::I64;
    // Negates in unsigned arithmetic, where 2^63 is no overflow, and then converts.
    out.i = static_cast<std::int64_t>(0 - sig);
    return true;
  }
  return float_text(positive, start, out);
}

// Converts the text from start, minus sign included, up to the cursor. The syntax has already been
// checked by number(), so only the range can still go wrong.
bool TextIn::float_text(bool positive, std::size_t start, Number& out) {
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double d = 0;
  auto r = std::from_chars(first, last, d);
  out.kind = Number::Kind::F64;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range one way or the other: tell overflow from
    // underflow by the decimal exponent of the first non-zero digit.
    std::string_view t(first, static_cast<std::size_t>(last - first));
    // The sign plays no part in the size, so the search below works on the digits alone.
    if (!positive) t.remove_prefix(1);
    std::size_t epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = t.substr(epos + 1);
      bool neg = false;
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
        neg = es[0] == '-';
        es.remove_prefix(1);
      }
      for (char ch : es) {
        exp = exp * 10 + (ch - '0');
        // Stops long before exp could overflow, however many digits the exponent has.
        if (exp > 100000000) break;
      }
      if (neg) exp = -exp;
    }
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    long long magnitude;
    std::size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      // The number of integer digits from the first non-zero one: 1 for "1", 3 for "0250" if it
      // could occur. In a pure fraction it is minus the zeros after the dot, so 0.001 gives -2.
      magnitude = static_cast<long long>(ip.size() - nz);
    } else {
      std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
      std::size_t fnz = fp.find_first_not_of('0');
      if (fnz == std::string_view::npos) magnitude = LLONG_MIN / 2;  // zero
      else magnitude = -static_cast<long long>(fnz);
    }
    // 1e400 gives 1 + 400, above zero, so it is too large and refused. 1e-400 gives 1 - 400, so it
    // is too small and reads as zero with its sign kept.
    if (magnitude != LLONG_MIN / 2 && magnitude + exp > 0) return fail_here(Syntax::NumberOutOfRange);
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  if (std::isinf(d)) return fail_here(Syntax::NumberOutOfRange);
  out.f = d;
  return true;
}

// Moves to the next item of a list or map and returns its first byte unconsumed, or kEnd at the
// close, which also stays for end_seq() or end_map(). After a comma the byte returned may be the
// close itself or -1; the callers turn those into errors.
int TextIn::next_item(bool& first, char close, Syntax eof, Syntax expected_separator) {
  int c = peek_ws();
  if (c == close) return kEnd;
  // Before the first item a comma is not taken as a separator; it is returned as if it began an
  // item, and the caller refuses it there.
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c == -1) {
    fail_peek(eof);
    return kFailed;
  } else if (first) {
    first = false;
  } else {
    fail_peek(expected_separator);
    return kFailed;
  }
  return c;
}

// Returns 1 with the cursor on an element's first byte, 0 at the close, and -1 after a failure.
// For [1,] the second call consumes the comma, finds the bracket and reports a trailing comma.
int TextIn::seq_next(bool& first) {
  const int c = next_item(first, ']', Syntax::EofList, Syntax::ExpectedListCommaOrEnd);
  if (c == kEnd) return 0;
  if (c == kFailed) return -1;
  if (c == ']') {
    fail_peek(Syntax::TrailingComma);
    return -1;
  }
  if (c == -1) {
    fail_peek(Syntax::EofValue);
    return -1;
  }
  return 1;
}

// Same results as seq_next(), but an item has to begin with a quote, since keys are strings.
int TextIn::map_next(bool& first) {
  const int c = next_item(first, '}', Syntax::EofObject, Syntax::ExpectedObjectCommaOrEnd);
  if (c == kEnd) return 0;
  if (c == kFailed) return -1;
  if (c == '"') return 1;
  if (c == '}') fail_peek(Syntax::TrailingComma);
  else if (c == -1) fail_peek(Syntax::EofValue);
  else fail_peek(Syntax::KeyMustBeAString);
  return -1;
}

namespace {
// Serves both forms of map_key(). With a string_view the key may lie in scratch_, so it has to be
// copied or used up before the member's value is read.
template <class K>
int map_key_impl(TextIn& in, bool& first, K& key) {
  const int r = in.map_next(first);
  if (r == 0) return 0;
  if (r < 0 || !in.string(key)) {
    // The failed key has no name to report, so the path gets an unknown segment in its place.
    in.note_unknown();
    return -1;
  }
  return 1;
}
}  // namespace

int TextIn::map_key(bool& first, std::string_view& key) { return map_key_impl(*this, first, key); }
int TextIn::map_key(bool& first, std::string& key) { return map_key_impl(*this, first, key); }

bool TextIn::map_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail_peek(Syntax::EofObject);
  return fail_peek(Syntax::ExpectedColon);
}

// Consumes the closing bracket, and still returns false if the loop before it failed. A caller
// that stopped before the last element finds a comma here, which is reported as trailing
// characters.
bool TextIn::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return !failed_;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail_peek(Syntax::TrailingComma);
    return fail_peek(Syntax::TrailingCharacters);
  }
  if (c == -1) return fail_peek(Syntax::EofList);
  return fail_peek(Syntax::TrailingCharacters);
}

// The counterpart for maps; a comma left here is reported at once as a trailing one, without a
// look at what follows.
bool TextIn::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return !failed_;
  }
  if (c == ',') return fail_peek(Syntax::TrailingComma);
  if (c == -1) return fail_peek(Syntax::EofObject);
  return fail_peek(Syntax::TrailingCharacters);
}

// Reads the value just far enough to name it in the message. Expects white space to be skipped
// already. If the value is itself malformed, that syntax error is reported instead of the type
// error.
bool TextIn::fail_invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!ident("rue")) return false;
      found = found_bool_text(true);
      break;
    case 'f':
      ++pos_;
      if (!ident("alse")) return false;
      found = found_bool_text(false);
      break;
    case '"': {
      std::string_view s;
      if (!string(s)) return false;
      found = found_string_text(s);
      break;
    }
    // Lists and maps are named by their opening byte and not read, so the error's position is just
    // before the bracket is consumed.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number(n)) return false;
        found = found_text(n);
        break;
      }
      return fail_peek(Syntax::ExpectedValue);
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return fail_data_here(std::move(msg));
}

namespace {

Value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return Value(static_cast<unsigned long long>(n.u));
    case Number::Kind::I64: return Value(static_cast<long long>(n.i));
    case Number::Kind::F64: break;
  }
  return Value(n.f);
}

// Duplicate keys keep the first key's place and take the last value. Small
// objects are searched directly; large ones through a set of indexes.
struct MemberIndexHash {
  // The set holds positions, and the hash looks the key up through the vector. Pointing at the
  // vector rather than at its elements keeps this valid when the vector grows.
  const std::vector<Member>* members;
  std::size_t operator()(std::size_t i) const { return std::hash<std::string>()((*members)[i].first); }
};
struct MemberIndexEq {
  const std::vector<Member>* members;
  bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
};

}  // namespace

// Every request and file goes through here: the scanning steps it calls are
// compiled into it (about 50 KB of code), which reads a large document about
// a fifth faster than calling them.
[[gnu::flatten]] bool TextIn::value(Value& out) {
  // Calls itself for nested values, with enter() and leave() around each level to hold the depth
  // limit. After a failure out may hold the part that was read so far.
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(Syntax::EofValue);
    case 'n':
      ++pos_;
      if (!ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++pos_;
      if (!ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      std::string_view s;
      if (!string(s)) return false;
      // The view may lie in scratch_, so the bytes are copied into the value before anything else
      // is read.
      out.make_string().assign(s.data(), s.size());
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      Array& arr = out.make_array();
      arr.reserve(4);
      bool first = true;
      while (true) {
        int r = seq_next(first);
        if (r < 0) {
          // The element never started, so its index is the number of elements already held; below,
          // the failing element is already in the array and its index is one less.
          note_index(arr.size());
          break;
        }
        if (r == 0) break;
        arr.emplace_back();
        if (!value(arr.back())) {
          note_index(arr.size() - 1);
          break;
        }
      }
      // Failures leave the loop by break instead of returning, so that leave() always matches
      // enter() and the closing step runs.
      leave();
      bool ok = end_seq();
      if (!ok) {
        // An error recorded without a position gets the cursor's place at the innermost list or
        // map that closes over it.
        fix_position();
        return false;
      }
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++pos_;
      auto& members = out.make_object().members();
      // Most objects are small: a larger one grows as it needs.
      members.reserve(4);
      using Index = std::unordered_set<std::size_t, MemberIndexHash, MemberIndexEq>;
      std::optional<Index> index_store;
      Index* index = nullptr;
      bool first = true;
      while (true) {
        std::string_view key;
        // Stops both at the close and on a failure; end_map() tells them apart through failed_.
        if (map_key(first, key) <= 0) break;
        // The key is copied into the new member before its value is read, because reading the
        // value can overwrite the scratch_ the view points to. The path below uses this copy for
        // the same reason.
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        if (!map_colon() || !value(members.back().second)) {
          note_key(members.back().first);
          break;
        }
        // Fold a repeated key into its first place.
        const std::size_t last = members.size() - 1;
        if (!index) {
          // For {"a":1,"b":2,"a":3} the third member is found equal to the first, its 3 moves
          // there and it is removed, leaving a:3, b:2.
          for (std::size_t i = 0; i < last; ++i) {
            if (members[i].first == members[last].first) {
              members[i].second = std::move(members[last].second);
              members.pop_back();
              break;
            }
          }
          // From the seventeenth distinct key on, comparing with every earlier member would cost
          // too much, so all present positions go into a hashed set once.
          if (members.size() > 16) {
            index = &index_store.emplace(0, MemberIndexHash{&members}, MemberIndexEq{&members});
            for (std::size_t i = 0; i < members.size(); ++i) index->insert(i);
          }
        } else {
          // The member must already be in the vector, since the set hashes it by position. When
          // the key is known the new position is not stored, so removing the last member leaves no
          // stale index in the set.
          auto [it, inserted] = index->insert(last);
          if (!inserted) {
            members[*it].second = std::move(members[last].second);
            members.pop_back();
          }
        }
      }
      leave();
      bool ok = end_map();
      if (!ok) {
        fix_position();
        return false;
      }
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number(n)) return false;
        out = number_value(n);
        return true;
      }
      return fail_peek(Syntax::ExpectedValue);
  }
}

// Checks the form of escapes and refuses control bytes, but decodes nothing: surrogates are not
// paired and UTF-8 is not examined.
bool TextIn::skip_string() {
  ++pos_;
  const std::size_t n = text_.size();
  const char* d = text_.data();
  while (true) {
    pos_ = detail::scan_string(d, pos_, n);
    if (pos_ == n) return fail_here(Syntax::EofString);
    char c = d[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= n) return fail_here(Syntax::EofString);
      char e = d[pos_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint16_t v;
          if (!hex4(v)) return false;
          break;
        }
        default: return fail_here(Syntax::InvalidEscape);
      }
      continue;
    }
    return fail_here(Syntax::ControlCharacter);
  }
}

bool TextIn::skip_number() {
  // Syntax is checked as for any number; the value is not needed, and a
  // skipped number is never out of range.
  if (peek() == '-') ++pos_;
  if (pos_ >= text_.size()) return fail_here(Syntax::EofValue);
  char c = text_[pos_++];
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail_here(Syntax::InvalidNumber);
  }
  return number_tail();
}

// Reads an optional fraction and exponent after the integer digits, for both number() and
// skip_number(). Each needs at least one digit, so "1." and "1e" end too early, while "1.a" is an
// invalid number.
bool TextIn::number_tail() {
  if (peek() == '.') {
    ++pos_;
    std::size_t digits = 0;
    while (is_digit(peek())) {
      ++pos_;
      ++digits;
    }
    if (digits == 0) {
      if (pos_ >= text_.size()) return fail_peek(Syntax::EofValue);
      return fail_peek(Syntax::InvalidNumber);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) return fail_here(Syntax::EofValue);
    char e = text_[pos_++];
    if (!is_digit(e)) return fail_here(Syntax::InvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  return true;
}

// Passes over one value in a loop instead of by recursion: open containers are kept as bytes on
// stack_. The entries below base belong to whoever was using the stack before, so each exit goes
// through done(), which cuts it back to base.
bool TextIn::skip() {
  const std::size_t base = stack_.size();
  auto done = [&](bool ok) {
    stack_.resize(base);
    return ok;
  };
  // The innermost open container, held outside the stack; it is pushed only when another opens
  // inside it, so a flat list or map never touches stack_.
  char enclosing = 0;
  while (true) {
    int c = peek_ws();
    char frame = 0;
    switch (c) {
      case -1: return done(fail_peek(Syntax::EofValue));
      case 'n':
        ++pos_;
        if (!ident("ull")) return done(false);
        break;
      case 't':
        ++pos_;
        if (!ident("rue")) return done(false);
        break;
      case 'f':
        ++pos_;
        if (!ident("alse")) return done(false);
        break;
      case '"':
        if (!skip_string()) return done(false);
        break;
      case '[':
      case '{':
        if (enclosing) stack_.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return done(false);
          break;
        }
        return done(fail_peek(Syntax::ExpectedValue));
    }
    bool accept_comma;
    // A container just opened may close at once or begin its first item, but no comma may come
    // yet. After a finished value the opposite holds: a comma or the close must follow.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (stack_.size() > base) {
      frame = stack_.back();
      stack_.pop_back();
      accept_comma = true;
    } else {
      return done(true);
    }
    while (true) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        // The closed container was itself an item of its parent, so the parent becomes the current
        // frame and the loop looks for a comma or another close. In [1,[2]] the two brackets at
        // the end are both consumed here.
        if (stack_.size() > base) {
          frame = stack_.back();
          stack_.pop_back();
        } else {
          return done(true);
        }
        accept_comma = true;
        continue;
      }
      if (d == -1) return done(fail_peek(frame == '[' ? Syntax::EofList : Syntax::EofObject));
      if (accept_comma)
        return done(fail_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd));
      break;
    }
    // In a map the key and its colon are consumed here, so the outer loop always starts at a
    // value.
    if (frame == '{') {
      int k = peek_ws();
      if (k == '"') {
        if (!skip_string()) return done(false);
      } else if (k == -1) {
        return done(fail_peek(Syntax::EofObject));
      } else {
        return done(fail_peek(Syntax::KeyMustBeAString));
      }
      int col = peek_ws();
      if (col == ':') ++pos_;
      else if (col == -1) return done(fail_peek(Syntax::EofObject));
      else return done(fail_peek(Syntax::ExpectedColon));
    }
    enclosing = frame;
  }
}

// Called after the outermost value: white space may follow it, anything else is an error.
bool TextIn::end() {
  if (peek_ws() != -1) return fail_peek(Syntax::TrailingCharacters);
  return true;
}

}  // namespace rez::json

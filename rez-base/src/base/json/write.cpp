#include "base/json/write.hpp"
#include "base/json/script_safe.hpp"

#include "base/json/scan.hpp"
#include "base/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace rez::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: no escape; otherwise the letter after the backslash, 'u' for \u00xx.
constexpr unsigned char escape_of(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case 0x08: return 'b';
    case 0x0c: return 'f';
    default: return c < 0x20 ? 'u' : 0;
  }
}

struct EscapeTable {
  unsigned char t[256];
  constexpr EscapeTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = escape_of(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

std::size_t format_f64_buf(char* buf, double d);

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Counts the bytes the compact writer would put out, writing none: it
// takes the writer's place through the same code, so the two never differ.
struct SizeOut {
  std::size_t len = 0;
  char scratch[64];
  // Only numbers ask for room (at most 40 bytes); texts are counted.
  char* reserve(std::size_t) { return scratch; }
  void advance(std::size_t n) { len += n; }
  void put(char) { ++len; }
  void put(const char*, std::size_t n) { len += n; }
};
template <class Out>
constexpr bool kCounting = std::is_same_v<Out, SizeOut>;

// Keys and most texts are short: up to 16 bytes are moved in two
// overlapping loads and stores rather than through a call.
inline void copy_text(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

template <class Out>
void quote_sink(Out& out, std::string_view s) {
  const char* d = s.data();
  const std::size_t n = s.size();
  if (detail::plain_ascii(d, n)) {
    if constexpr (kCounting<Out>) {
      out.advance(n + 2);
      return;
    }
    // Plain ASCII with nothing to escape: the common case, one copy.
    char* p = out.reserve(n + 2);
    p[0] = '"';
    copy_text(p + 1, d, n);
    p[n + 1] = '"';
    out.advance(n + 2);
    return;
  }
  out.put('"');
  std::size_t i = 0, run = 0;
  while (true) {
    i = detail::scan_string<true>(d, i, n);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c >= 0x80) {
      // Well-formed sequences stay in the run; each maximal ill-formed
      // subpart becomes one U+FFFD, so the text is always valid UTF-8.
      text::Decoded step = text::decode_step(s.substr(i));
      if (step.valid) {
        i += step.len;
        continue;
      }
      out.put(d + run, i - run);
      out.put(kReplacementUtf8, 3);
      i += step.len;
      run = i;
      continue;
    }
    out.put(d + run, i - run);
    unsigned char e = kEscape.t[c];
    if (e == 'u') {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.put(u, 6);
    } else {
      char esc[2] = {'\\', static_cast<char>(e)};
      out.put(esc, 2);
    }
    run = ++i;
  }
  out.put(d + run, n - run);
  out.put('"');
}

// Writing a large tree waits on memory more than on anything else: the
// next element's own storage is asked for while this one is written.
inline void prefetch_children(const Value& next) {
  const void* p = nullptr;
  std::size_t bytes = 0;
  if (const Object* o = next.get_object()) {
    p = o->members().data();
    bytes = o->size() * sizeof(Member);
  } else if (const Array* a = next.get_array()) {
    p = a->data();
    bytes = a->size() * sizeof(Value);
  } else {
    return;
  }
  const char* c = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes && off < 1024; off += 64) __builtin_prefetch(c + off);
}

// A member's key with its colon, after a comma unless it is the first:
// one step for a plain ASCII key, as most are.
template <class Out>
void put_key(Out& out, std::string_view k, bool comma) {
  const std::size_t n = k.size();
  if (!detail::plain_ascii(k.data(), n)) {
    if (comma) out.put(',');
    quote_sink(out, k);
    out.put(':');
    return;
  }
  if constexpr (kCounting<Out>) {
    out.advance(n + 3 + (comma ? 1 : 0));
    return;
  }
  char* p = out.reserve(n + 4);
  char* o = p;
  if (comma) *o++ = ',';
  *o++ = '"';
  copy_text(o, k.data(), n);
  o += n;
  *o++ = '"';
  *o++ = ':';
  out.advance(static_cast<std::size_t>(o - p));
}

template <class Out, class I>
void put_int(Out& out, I i) {
  char* p = out.reserve(24);
  auto r = std::to_chars(p, p + 24, i);
  out.advance(static_cast<std::size_t>(r.ptr - p));
}

template <class Out>
void write_compact(Out& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.put("null", 4); return;
    case Kind::Bool:
      if (v.as_bool()) out.put("true", 4);
      else out.put("false", 5);
      return;
    case Kind::Int: put_int(out, v.as_int()); return;
    case Kind::Uint: put_int(out, v.as_uint()); return;
    case Kind::Float: out.advance(format_f64_buf(out.reserve(40), v.as_float())); return;
    case Kind::String: quote_sink(out, v.as_string()); return;
    case Kind::Array: {
      out.put('[');
      const Array& a = v.as_array();
      const std::size_t n = a.size();
      for (std::size_t k = 0; k < n; ++k) {
        if (k) out.put(',');
        if (k + 1 < n) prefetch_children(a[k + 1]);
        write_compact(out, a[k]);
      }
      out.put(']');
      return;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        put_key(out, k, !first);
        first = false;
        write_compact(out, e);
      }
      out.put('}');
      return;
    }
  }
}

void write_compact(std::string& out, const Value& v) {
  TextOut sink(out);
  write_compact(sink, v);
}

void indent(TextOut& out, int level) {
  std::size_t n = static_cast<std::size_t>(level) * 2;
  std::memset(out.reserve(n), ' ', n);
  out.advance(n);
}

void write_pretty_impl(TextOut& out, const Value& v, int level) {
  switch (v.kind()) {
    case Kind::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out.put("[]", 2);
        return;
      }
      out.put('[');
      bool first = true;
      for (const auto& e : a) {
        if (first) out.put('\n');
        else out.put(",\n", 2);
        first = false;
        indent(out, level + 1);
        write_pretty_impl(out, e, level + 1);
      }
      out.put('\n');
      indent(out, level);
      out.put(']');
      return;
    }
    case Kind::Object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out.put("{}", 2);
        return;
      }
      out.put('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        if (first) out.put('\n');
        else out.put(",\n", 2);
        first = false;
        indent(out, level + 1);
        quote_sink(out, k);
        out.put(": ", 2);
        write_pretty_impl(out, e, level + 1);
      }
      out.put('\n');
      indent(out, level);
      out.put('}');
      return;
    }
    default: write_compact(out, v); return;
  }
}

}  // namespace

void quote_to(std::string& out, std::string_view s) {
  TextOut sink(out);
  quote_sink(sink, s);
}

std::string script_safe(const Value& v) {
  const std::string text = write(v);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  quote_to(out, s);
  return out;
}

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The shortest digits of a positive double that is a short decimal (most
// numbers people and programs write are), without the general algorithm.
// For k fractional digits the candidate is m = round(a * 10^k). While
// a * 10^k < 2^50 the values that read back as a span less than a quarter
// of 10^-k, so m is the only string of k fractional digits that can, and
// m / 10^k == a tells exactly whether it does (m and 10^k are exact doubles
// and the division rounds as reading does). The first k that reads back
// gives the fewest significant digits, and its last digit is not 0 (else
// k - 1 had read back). False when no k up to 22 does before the bound.
bool short_decimal(double a, std::uint64_t& m, int& k) {
  constexpr double kBound = 1125899906842624.0;  // 2^50
  for (int i = 1; i <= 22; ++i) {
    const double r = a * kPow10[i];
    if (!(r < kBound)) return false;
    const auto c = static_cast<std::uint64_t>(r + 0.5);
    if (c != 0 && static_cast<double>(c) / kPow10[i] == a) {
      m = c;
      k = i;
      return true;
    }
  }
  return false;
}

// Writes the float's text into buf (at least 32 bytes); returns its length.
std::size_t format_f64_buf(char* buf, double d) {
  char* o = buf;
  auto put = [&o](const char* p, std::size_t n) {
    std::memcpy(o, p, n);
    o += n;
  };
  if (!std::isfinite(d)) {
    put("null", 4);
    return 4;
  }
  if (d == 0) {
    if (std::signbit(d)) put("-0.0", 4);
    else put("0.0", 3);
    return static_cast<std::size_t>(o - buf);
  }
  if (d < 0) *o++ = '-';
  const double a = std::fabs(d);
  // A whole value below 2^53 is its own shortest form: every whole number
  // there is a double of its own, and it has at most 16 digits.
  if (a < 9007199254740992.0 && a == static_cast<double>(static_cast<std::uint64_t>(a))) {
    o = std::to_chars(o, o + 20, static_cast<std::uint64_t>(a)).ptr;
    put(".0", 2);
    return static_cast<std::size_t>(o - buf);
  }
  // The shortest round-trip digits, 10^(exp10) <= a < 10^(exp10 + 1):
  // from a short decimal when a is one, else from to_chars in scientific
  // form ("d.ddde±xx").
  char digits[24];
  int length = 0;
  int exp10 = 0;
  std::uint64_t m = 0;
  int frac = 0;
  if (short_decimal(a, m, frac)) {
    length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    exp10 = length - 1 - frac;
  } else {
    char sci_buf[40];
    auto r = std::to_chars(sci_buf, sci_buf + sizeof sci_buf, a, std::chars_format::scientific);
    const char* p = sci_buf;
    const char* end = r.ptr;
    while (p < end && *p != 'e') {
      if (*p != '.') digits[length++] = *p;
      ++p;
    }
    ++p;  // 'e'
    bool eneg = *p == '-';
    ++p;  // sign
    while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
    if (eneg) exp10 = -exp10;
  }
  // 10^(kk-1) <= |value| < 10^kk; value = digits * 10^k
  int kk = exp10 + 1;
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    put(digits, static_cast<std::size_t>(length));
    std::memset(o, '0', static_cast<std::size_t>(k));
    o += k;
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    put(digits, static_cast<std::size_t>(kk));
    *o++ = '.';
    put(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    std::memset(o, '0', static_cast<std::size_t>(-kk));
    o += -kk;
    put(digits, static_cast<std::size_t>(length));
  } else {
    *o++ = digits[0];
    if (length > 1) {
      *o++ = '.';
      put(digits + 1, static_cast<std::size_t>(length - 1));
    }
    *o++ = 'e';
    auto er = std::to_chars(o, o + 8, kk - 1);
    o = er.ptr;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace

void format_f64_to(std::string& out, double d) {
  char buf[40];
  out.append(buf, format_f64_buf(buf, d));
}

std::string format_f64(double d) {
  std::string out;
  format_f64_to(out, d);
  return out;
}

void write_to(std::string& out, const Value& v) { write_compact(out, v); }

// ------------------------------------------------------------------ TextOut

// The string's spare capacity is taken first, without filling it; only past
// it does the string grow, geometrically. A writer appending to one long
// string thus costs what it appends, not the string's length.
void TextOut::grow(std::size_t n) {
  const std::size_t want = len_ + n;
  const std::size_t target =
      want <= s_.capacity() ? s_.capacity() : std::max<std::size_t>(s_.capacity() * 2, want + 256);
  s_.resize_and_overwrite(target, [](char*, std::size_t k) { return k; });
  cap_ = s_.size();
  data_ = s_.data();
}

void TextOut::value(const Value& v) { write_compact(*this, v); }
void TextOut::string(std::string_view s) { quote_sink(*this, s); }
void TextOut::i64(std::int64_t i) { put_int(*this, i); }
void TextOut::u64(std::uint64_t u) { put_int(*this, u); }
void TextOut::f64(double d) { advance(format_f64_buf(reserve(40), d)); }
void write_pretty_to(std::string& out, const Value& v) {
  TextOut sink(out);
  write_pretty_impl(sink, v, 0);
}

std::size_t written_size(const Value& v) {
  SizeOut out;
  write_compact(out, v);
  return out.len;
}

std::string write(const Value& v) {
  // Written into this thread's scratch text, already grown by earlier
  // writes, then copied once into a string of its exact size: a large value
  // costs one copy, not one per doubling. Scratch grown past 8 MB is let go.
  thread_local std::string scratch;
  scratch.clear();
  write_compact(scratch, v);
  std::string out(scratch);
  if (scratch.capacity() > (std::size_t{8} << 20)) std::string().swap(scratch);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_to(out, v);
  return out;
}

}  // namespace rez::json

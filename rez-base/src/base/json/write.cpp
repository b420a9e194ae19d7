#include "base/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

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

void write_uint(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: write_int(out, v.as_int()); return;
    case Kind::Uint: write_uint(out, v.as_uint()); return;
    case Kind::Float: format_f64_to(out, v.as_float()); return;
    case Kind::String: quote_to(out, v.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        quote_to(out, k);
        out += ':';
        write_compact(out, e);
      }
      out += '}';
      return;
    }
  }
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_pretty_impl(std::string& out, const Value& v, int level) {
  switch (v.kind()) {
    case Kind::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        write_pretty_impl(out, e, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += ']';
      return;
    }
    case Kind::Object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        quote_to(out, k);
        out += ": ";
        write_pretty_impl(out, e, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += '}';
      return;
    }
    default: write_compact(out, v); return;
  }
}

}  // namespace

void quote_to(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    unsigned char e = kEscape.t[c];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, p);
    out += '\\';
    if (e == 'u') {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(e);
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  quote_to(out, s);
  return out;
}

void format_f64_to(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form
  // ("d.ddde±xx"); they are laid out again the way the JSON writer wants.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  char digits[32];
  int length = 0;
  for (char c : mant)
    if (c != '.') digits[length++] = c;
  // value = 0.digits * 10^kk, i.e. 10^(kk-1) <= value < 10^kk
  int kk = exp10 + 1;
  int k = kk - length;  // value = digits * 10^k
  if (negative) out += '-';
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    write_int(out, kk - 1);
  }
}

std::string format_f64(double d) {
  std::string out;
  format_f64_to(out, d);
  return out;
}

void write_to(std::string& out, const Value& v) { write_compact(out, v); }
void write_pretty_to(std::string& out, const Value& v) { write_pretty_impl(out, v, 0); }

std::string write(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_impl(out, v, 0);
  return out;
}

}  // namespace rez::json

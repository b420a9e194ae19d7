#include "base/json/record.hpp"

namespace rez::json::detail {

std::string invalid_value_integer(const Number& n, std::string_view expected) {
  return "invalid value: " + found_text(n) + ", expected " + std::string(expected);
}

namespace {
bool in_range(const Number& n, bool is_signed, std::int64_t min, std::uint64_t max) {
  if (n.kind == Number::Kind::U64) return n.u <= max;
  return is_signed && n.i >= min;
}
}  // namespace

bool read_integer(TextIn& in, std::string_view name, bool is_signed, std::int64_t min, std::uint64_t max,
                  Number& out) {
  int c;
  if (!at_value(in, c)) return false;
  if (c != '-' && (c < '0' || c > '9')) return in.fail_invalid_type(name);
  if (!in.number(out)) return false;
  if (out.kind == Number::Kind::F64)
    return in.fail_data_here("invalid type: " + found_text(out) + ", expected " + std::string(name));
  if (!in_range(out, is_signed, min, max)) return in.fail_data_here(invalid_value_integer(out, name));
  return true;
}

bool value_integer(ValueIn& in, const Value& v, std::string_view name, std::int64_t min, std::uint64_t max,
                   Number& out) {
  if (v.kind() == Kind::Uint) {
    out.kind = Number::Kind::U64;
    out.u = v.as_uint();
  } else if (v.kind() == Kind::Int) {
    out.kind = Number::Kind::I64;
    out.i = v.as_int();
  } else {
    return in.fail_type(v, name);
  }
  // A non-negative Int (built in code rather than parsed) counts as unsigned.
  if (out.kind == Number::Kind::I64 && out.i >= 0) {
    out.kind = Number::Kind::U64;
    out.u = static_cast<std::uint64_t>(out.i);
  }
  if (!in_range(out, min < 0, min, max)) return in.fail(invalid_value_integer(out, name));
  return true;
}

}  // namespace rez::json::detail

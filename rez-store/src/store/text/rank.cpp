/*
 * Makes ranks out of an integer part, whose first letter fixes its length, and an optional
 * fraction after it. key_between validates the bounds it is given, moves to a neighbouring integer
 * where one fits, and otherwise has midpoint split the fraction. n_keys_between repeats that,
 * stepping outward when a side is open and halving when both are set. Errors travel up as failed
 * results, whereas a successful result holding no value means that the integers have run out.
 */
#include "store/text/rank.hpp"

namespace rez::store::rank {
namespace {


// Head 'A' calls for 27 characters, hence 26 zeros. Nothing can sort before this integer, so
// validate refuses it as a rank by itself and it appears only with a fraction.
std::string smallest_integer() { return "A" + std::string(26, '0'); }

// The value 0-61 of a digit, or -1.
int value_of(char c) {
  // The values rise in the same order as the ASCII codes, which is why comparing bytes gives the
  // same answer as comparing digits.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

char digit_of(int v) { return kDigits[static_cast<std::size_t>(v)]; }

std::unexpected<Error> not_a_digit(char c) { return rez::fail("'" + std::string(1, c) + "' is not a rank digit"); }

// The length includes the head: 'a' gives 2, 'b' 3 and 'z' 27, and downwards 'Z' gives 2, 'Y' 3
// and 'A' 27. Since the head is compared first, integers of different lengths still sort by size.
Result<std::size_t> integer_length(char head) {
  if (head >= 'a' && head <= 'z') return static_cast<std::size_t>(head - 'a' + 2);
  if (head >= 'A' && head <= 'Z') return static_cast<std::size_t>('Z' - head + 2);
  return rez::fail("invalid rank head '" + std::string(1, head) + "'");
}

}  // namespace

Result<std::string_view> integer_part(std::string_view key) {
  if (key.empty()) return rez::fail("empty rank");
  auto n = integer_length(key[0]);
  if (!n) return std::unexpected(n.error());
  if (*n > key.size()) return rez::fail("invalid rank " + std::string(key));
  return key.substr(0, *n);
}

Status validate(std::string_view key) {
  if (key == smallest_integer()) return rez::fail("invalid rank " + std::string(key));
  auto ip = integer_part(key);
  if (!ip) return std::unexpected(ip.error());
  // "a00" would have the same value as "a0" yet sort after it, leaving no room between the two.
  // The 0 in plain "a0" is allowed because it belongs to the integer.
  if (key.size() > ip->size() && key.back() == '0') return rez::fail("invalid rank " + std::string(key));
  return {};
}

bool is_valid(std::string_view key) {
  // validate looks at the head, the length and the last character only, so the digits need this
  // check of their own. An empty key passes the loop and is refused by validate.
  for (char c : key) {
    if (value_of(c) < 0) return false;
  }
  return validate(key).has_value();
}

Result<std::optional<std::string>> increment_integer(std::string_view x) {
  if (x.empty()) return rez::fail("empty rank");
  std::string digits(x.substr(1));
  bool carry = true;
  // Adds one from the right and stops as soon as a digit absorbs the carry: "b0z" becomes "b10".
  for (std::size_t i = digits.size(); i-- > 0 && carry;) {
    int v = value_of(digits[i]);
    if (v < 0) return not_a_digit(digits[i]);
    if (v == 61) {
      digits[i] = '0';
    } else {
      digits[i] = digit_of(v + 1);
      carry = false;
    }
  }
  const char head = x[0];
  if (!carry) return std::optional<std::string>(std::string(1, head) + digits);
  // A carry out of all digits changes the head. "Zz" is followed by "a0", where the lengths turn
  // from shrinking to growing, and past 'z' there is no integer left.
  if (head == 'Z') return std::optional<std::string>("a0");
  if (head == 'z') return std::optional<std::string>();
  const char next = static_cast<char>(head + 1);
  // The digit count must match the new head: "az" grows to "b00", while "Yzz" shrinks to "Z0".
  if (next >= 'a' && next <= 'z') {
    digits += '0';
  } else if (!digits.empty()) {
    digits.pop_back();
  }
  return std::optional<std::string>(std::string(1, next) + digits);
}

Result<std::optional<std::string>> decrement_integer(std::string_view x) {
  if (x.empty()) return rez::fail("empty rank");
  std::string digits(x.substr(1));
  bool borrow = true;
  // The mirror image of increment_integer: "b00" borrows through both digits and shrinks to "az",
  // and "Z0" grows to "Yzz".
  for (std::size_t i = digits.size(); i-- > 0 && borrow;) {
    int v = value_of(digits[i]);
    if (v < 0) return not_a_digit(digits[i]);
    if (v == 0) {
      digits[i] = 'z';
    } else {
      digits[i] = digit_of(v - 1);
      borrow = false;
    }
  }
  const char head = x[0];
  if (!borrow) return std::optional<std::string>(std::string(1, head) + digits);
  if (head == 'A') return std::optional<std::string>();
  if (head == 'a') return std::optional<std::string>("Zz");
  const char prev = static_cast<char>(head - 1);
  if (prev >= 'a' && prev <= 'z') {
    if (!digits.empty()) digits.pop_back();
  } else {
    digits += 'z';
  }
  return std::optional<std::string>(std::string(1, prev) + digits);
}

Result<std::string> midpoint(std::string_view a, std::optional<std::string_view> b) {
  if (b && a >= *b) return rez::fail(std::string(a) + " >= " + std::string(*b));
  // An accepted 0 at the end would break the rule validate enforces, and the prefix loop below
  // also relies on b not ending in 0.
  if (a.ends_with('0') || (b && b->ends_with('0'))) return rez::fail("a rank cannot end in 0");
  if (b) {
    // Skips the digits both sides share, reading missing digits of a as 0. As a < b and b does not
    // end in 0, a difference is found before b runs out. For "" and "01" one 0 is shared, and the
    // rest gives "0V", so the answer is "00V".
    std::size_t n = 0;
    while (n < b->size() && (n < a.size() ? a[n] : '0') == (*b)[n]) ++n;
    if (n > 0) {
      auto rest = midpoint(n < a.size() ? a.substr(n) : std::string_view(), b->substr(n));
      if (!rest) return rest;
      return std::string(b->substr(0, n)) + *rest;
    }
  }
  int da = 0;
  if (!a.empty()) {
    da = value_of(a[0]);
    if (da < 0) return not_a_digit(a[0]);
  }
  // One more than the highest digit, so that 'z' itself can still be chosen when there is no upper
  // bound.
  int db = 62;
  if (b && !b->empty()) {
    db = value_of((*b)[0]);
    if (db < 0) return not_a_digit((*b)[0]);
  }
  // Half the sum, rounded up: 0 and 31 give 16, 'G'. With a gap of at least 2 the result lies
  // strictly between both and is never '0'.
  if (db - da > 1) return std::string(1, digit_of(da + db - (da + db) / 2));
  // The first digits are neighbours here. If b goes on, its first digit alone is below b and above
  // a: "1" and "2V" give "2". Otherwise a's digit is kept and the search continues behind it
  // without a bound: "1" and "2" give "1V".
  if (b && b->size() > 1) return std::string(b->substr(0, 1));
  auto rest = midpoint(a.empty() ? std::string_view() : a.substr(1), std::nullopt);
  if (!rest) return rest;
  return std::string(1, digit_of(da)) + *rest;
}

Result<std::string> key_between(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (!a && !b) return std::string("a0");
  if (!a) {
    if (auto v = validate(*b); !v) return std::unexpected(v.error());
    std::string_view ib = *integer_part(*b);
    std::string_view fb = b->substr(ib.size());
    if (ib == smallest_integer()) {
      auto m = midpoint("", fb);
      if (!m) return m;
      return std::string(ib) + *m;
    }
    // Dropping b's fraction already gives something smaller: "a0V" yields "a0".
    if (ib < *b) return std::string(ib);
    auto d = decrement_integer(ib);
    if (!d) return std::unexpected(d.error());
    if (!*d) return rez::fail("cannot decrement any more");
    // The smallest integer is no rank by itself: give it a fraction.
    if (**d == smallest_integer()) {
      auto m = midpoint("", std::nullopt);
      if (!m) return m;
      return **d + *m;
    }
    return **d;
  }
  if (auto v = validate(*a); !v) return std::unexpected(v.error());
  std::string_view ia = *integer_part(*a);
  std::string_view fa = a->substr(ia.size());
  if (!b) {
    // With no upper neighbour a's fraction is dropped and the next integer taken, so "a0zz" gives
    // the short "a1". Only the largest integer has to extend its fraction instead.
    auto i = increment_integer(ia);
    if (!i) return std::unexpected(i.error());
    if (*i) return **i;
    auto m = midpoint(fa, std::nullopt);
    if (!m) return m;
    return std::string(ia) + *m;
  }
  if (auto v = validate(*b); !v) return std::unexpected(v.error());
  if (*a >= *b) return rez::fail(std::string(*a) + " >= " + std::string(*b));
  std::string_view ib = *integer_part(*b);
  std::string_view fb = b->substr(ib.size());
  if (ia == ib) {
    auto m = midpoint(fa, fb);
    if (!m) return m;
    return std::string(ia) + *m;
  }
  auto i = increment_integer(ia);
  if (!i) return std::unexpected(i.error());
  if (!*i) return rez::fail("cannot increment any more");
  // The integer after a is used if it is still below b, as "a1" between "a0" and "a2". Between
  // "a0V" and "a1" it is not, so a's own fraction moves up, to "a0l".
  if (std::string_view(**i) < *b) return **i;
  auto m = midpoint(fa, std::nullopt);
  if (!m) return m;
  return std::string(ia) + *m;
}

Result<std::vector<std::string>> n_keys_between(std::optional<std::string_view> a,
                                                std::optional<std::string_view> b, std::size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (n == 1) {
    auto k = key_between(a, b);
    if (!k) return std::unexpected(k.error());
    out.push_back(std::move(*k));
    return out;
  }
  if (!b) {
    auto c = key_between(a, std::nullopt);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
    for (std::size_t i = 1; i < n; ++i) {
      auto next = key_between(std::string_view(out.back()), std::nullopt);
      if (!next) return std::unexpected(next.error());
      out.push_back(std::move(*next));
    }
    return out;
  }
  if (!a) {
    auto c = key_between(std::nullopt, b);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
    for (std::size_t i = 1; i < n; ++i) {
      auto next = key_between(std::nullopt, std::string_view(out.back()));
      if (!next) return std::unexpected(next.error());
      out.push_back(std::move(*next));
    }
    // The keys were made from b downwards, so they are turned round to be increasing.
    return std::vector<std::string>(out.rbegin(), out.rend());
  }
  // Taking the middle key first keeps ranks short, because each half splits a wide gap instead of
  // creeping towards one bound. For n = 4 the left half gets 2 keys, the right half 1, and the
  // middle makes 4.
  const std::size_t m = n / 2;
  auto c = key_between(a, b);
  if (!c) return std::unexpected(c.error());
  // Both recursive calls hold a view of *c, so it must stay untouched until they are done.
  auto left = n_keys_between(a, std::string_view(*c), m);
  if (!left) return left;
  auto right = n_keys_between(std::string_view(*c), b, n - m - 1);
  if (!right) return right;
  out = std::move(*left);
  out.push_back(*c);
  for (auto& k : *right) out.push_back(std::move(k));
  return out;
}

}  // namespace rez::store::rank

/*
 * Supplies comparison functions for sorting JSON items by status, seat, date or id. The helpers
 * read fields as text, and a value of another type counts as missing, so odd items still get a
 * place.
 */
#include "v2/order/list_orders.hpp"

#include <string>
#include <string_view>

#include "base/text/text.hpp"

namespace rez::order {

namespace {

const std::string* text_of(const json::Value& item, std::string_view key) {
  const json::Value* v = item.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The match is exact: "OK" is not "ok".
bool status_is(const json::Value& item, std::string_view word) {
  const std::string* s = text_of(item, "status");
  return s && *s == word;
}

int decision_rank(const json::Value& item) {
  const std::string* s = text_of(item, "status");
  if (!s) return 3;
  if (*s == "accepted") return 0;
  if (*s == "proposed") return 1;
  if (*s == "superseded") return 2;
  return 3;
}

std::string_view date_key(const json::Value& item) {
  // Dates compare as text. "2026-1-9" has 8 bytes, so createdAt is used instead. An item with
  // neither date gets the empty key, which sorts last under newest first.
  if (const std::string* d = text_of(item, "decidedAt"); d && d->size() >= 10) return text::truncate_chars(*d, 10);
  if (const std::string* c = text_of(item, "createdAt")) return text::truncate_chars(*c, 10);
  return {};
}

}  // namespace

bool not_ok_first(const json::Value& a, const json::Value& b) {
  const bool a_ok = status_is(a, "ok"), b_ok = status_is(b, "ok");
  if (a_ok != b_ok) return !a_ok;
  const std::string* sa = text_of(a, "seat");
  const std::string* sb = text_of(b, "seat");
  return (sa ? std::string_view(*sa) : std::string_view()) < (sb ? std::string_view(*sb) : std::string_view());
}

bool failed_first(const json::Value& a, const json::Value& b) {
  const auto failed = [](const json::Value& v) { return status_is(v, "crashed") || status_is(v, "error"); };
  return failed(a) && !failed(b);
}

bool decision_status(const json::Value& a, const json::Value& b) { return decision_rank(a) < decision_rank(b); }

bool decision_newest(const json::Value& a, const json::Value& b) {
  const std::string_view da = date_key(a), db = date_key(b);
  if (da != db) return da > db;
  const std::string* ia = text_of(a, "id");
  const std::string* ib = text_of(b, "id");
  if (ia && ib) return *ia > *ib;
  // At most one id is text here; if neither is, the result is false both ways and a stable sort
  // keeps their order.
  return ia && !ib;
}

}  // namespace rez::order

/*
 * Turns an owner's order, given as a word, as three lists or not at all, into a StandingOrder and
 * weighs a request's action kinds against it. A caller's spec comes in through SpecCodec and goes
 * to resolve; from_json builds an order straight from a JSON value and accepts missing lists. A
 * decision runs from evaluate through verdict to list_matches, one kind at a time. The entry
 * limits are applied by validate, which neither resolve nor from_json calls.
 */
#include "governance/standing_order/standing_order.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/fault/fault.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace rez::standing_order {

extern const char* const kDefaultDocument;

namespace {

// A named array, because a string literal cannot itself be a template argument.
constexpr char kOrderSpec[] = "OrderSpec";
using Forms = json::Untagged<kOrderSpec, std::string, OrderLists>;

// ASCII only, so a UTF-8 letter outside ASCII fails on its first byte. A '*' passes at any
// position, though list_matches gives meaning only to a trailing one.
bool entry_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

Status check_list(std::string_view name, const std::vector<std::string>& list) {
  // 500 entries pass and 501 fail; counting first refuses an oversized list without scanning it.
  if (list.size() > static_cast<std::size_t>(kMaxEntries))
    return fail("standing order '" + std::string(name) + "' has more than " + std::to_string(kMaxEntries) +
                " entries");
  for (const auto& e : list) {
    bool ok = !e.empty() && e.size() <= kMaxEntryChars;
    for (char c : e) ok = ok && entry_char(c);
    if (!ok)
      return fail("standing order '" + std::string(name) + "': \"" + e +
                  "\" is not an action kind (verb:scope), a prefix* pattern or a tool name");
  }
  return {};
}

json::Value text_list(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& e : list) a.push_back(e);
  return json::Value(std::move(a));
}

// False means a wrong shape. An absent key is a success that leaves `out` as it was, and a failure
// can leave the texts read before the bad element in it, so from_json drops the whole order then.
bool read_list(const json::Object& o, std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = o.find(key);
  if (!v) return true;
  const json::Array* a = v->get_array();
  if (!a) return false;
  for (const auto& e : *a) {
    const std::string* s = e.get_string();
    if (!s) return false;
    out.push_back(*s);
  }
  return true;
}

// Unlisted weighs as much as Ask unless the request only reads, which is why evaluate never
// answers Unlisted. evaluate compares against the literals 3 and 2, so the numbers must change in
// both places.
int weight(Verdict v, bool reads_only) {
  switch (v) {
    case Verdict::Never: return 3;
    case Verdict::Ask: return 2;
    case Verdict::Unlisted: return reads_only ? 0 : 2;
    case Verdict::Alone: return 0;
  }
  return 0;
}

}  // namespace

const json::Record<OrderLists>& OrderLists::json_record() {
  // All three lists are required: an object short of one is no standing
  // order (there is no default for a list). Other keys are passed over.
  static const auto r = json::record<OrderLists>("StandingOrder", json::field("alone", &OrderLists::alone),
                                                 json::field("ask", &OrderLists::ask),
                                                 json::field("never", &OrderLists::never));
  return r;
}

bool SpecCodec::read(json::TextIn& in, OrderSpec& out) { return Forms::read(in, out); }
bool SpecCodec::read(json::ValueIn& in, const json::Value& v, OrderSpec& out) { return Forms::read(in, v, out); }
json::Value SpecCodec::write(const OrderSpec& s) { return Forms::write(s); }

const StandingOrder& default_order() {
  // Parsed once, on the first call; later callers share this object by reference.
  static const StandingOrder order = [] {
    auto doc = json::parse(kDefaultDocument);
    std::optional<StandingOrder> o = doc ? from_json(*doc) : std::nullopt;
    REZ_ASSERT(o, "standing_order_default.json is valid");
    return *o;
  }();
  return order;
}

StandingOrder open_order() { return StandingOrder{{"*"}, {}, {}}; }

Result<StandingOrder> resolve(const std::optional<OrderSpec>& spec) {
  // Absent and "none" both give the empty order, under which each kind is Unlisted: evaluate asks
  // about it unless the request only reads.
  if (!spec) return StandingOrder{};
  if (const auto* lists = std::get_if<OrderLists>(&*spec)) return StandingOrder{lists->alone, lists->ask, lists->never};
  const std::string& word = std::get<std::string>(*spec);
  if (word == "default") return default_order();
  if (word == "open") return open_order();
  if (word == "none") return StandingOrder{};
  return fail("standingOrder '" + word + "': use default, open, none or the lists {alone, ask, never}");
}

Status validate(const StandingOrder& order) {
  if (auto s = check_list("alone", order.alone); !s) return s;
  if (auto s = check_list("ask", order.ask); !s) return s;
  return check_list("never", order.never);
}

json::Value to_json(const StandingOrder& order) {
  json::Object o;
  o.push_back("alone", text_list(order.alone));
  o.push_back("ask", text_list(order.ask));
  o.push_back("never", text_list(order.never));
  return json::Value(std::move(o));
}

std::optional<StandingOrder> from_json(const json::Value& v) {
  const json::Object* o = v.get_object();
  if (!o) return std::nullopt;
  StandingOrder order;
  if (!read_list(*o, "alone", order.alone) || !read_list(*o, "ask", order.ask) ||
      !read_list(*o, "never", order.never))
    return std::nullopt;
  return order;
}

bool list_matches(const std::vector<std::string>& entries, std::string_view kind) {
  // The first byte is looked at before the rest is compared: most entries
  // differ there.
  const char first = kind.empty() ? '\0' : kind.front();
  for (const auto& e : entries) {
    // Handled apart because back() and front() are undefined on an empty string.
    if (e.empty()) {
      if (kind.empty()) return true;
      continue;
    }
    const bool pattern = e.back() == '*';
    // A lone "*" has no text before its star, so it must get past the first-byte test. "read:*"
    // against "read:project" agrees on 'r', then on the five bytes "read:".
    if (e.size() > 1 && e.front() != first) continue;
    if (e.size() == kind.size() && e == kind) return true;
    if (pattern && kind.starts_with(std::string_view(e).substr(0, e.size() - 1))) return true;
  }
  return false;
}

Verdict verdict(const StandingOrder& order, std::string_view kind) {
  // The strictest list wins however broad or exact the entries are: "git:*" in ask beats
  // "git:commit" in alone.
  if (list_matches(order.never, kind)) return Verdict::Never;
  if (list_matches(order.ask, kind)) return Verdict::Ask;
  if (list_matches(order.alone, kind)) return Verdict::Alone;
  return Verdict::Unlisted;
}

Evaluation evaluate(const StandingOrder& order, const std::vector<std::string>& kinds, bool reads_only) {
  // Below the lowest weight, so that even a first kind of weight 0 is taken. Weights 0, 2, 2, 3
  // move best to 0, 2 and 3; the second 2 changes nothing because the comparison is strict.
  int best = -1;
  std::string named;
  for (const auto& k : kinds) {
    int w = weight(verdict(order, k), reads_only);
    if (w > best) {
      best = w;
      named = k;
    }
  }
  if (best == 3) return {Verdict::Never, named};
  if (best == 2) return {Verdict::Ask, named};
  // `named` can hold a kind of weight 0 here, so it is left out of the answer.
  return {Verdict::Alone, {}};
}

}  // namespace rez::standing_order

REZ_JSON_RECORD(rez::standing_order::OrderLists);

/*
 * Builds the JSON listing of a catalogue under a filter. `answer` makes one pass over the items,
 * keeping a pointer to each match beside its JSON row, then hands the pointers to `totals`. That
 * tallies each item once by agent, once by kind and once by source, so the three groups cover the
 * same items. Token sums stop at the largest value instead of wrapping.
 */
#include "seats/catalog/answer.hpp"

#include <limits>
#include <map>

#include "base/json/record.hpp"

namespace rez::catalog {

namespace {

struct TokenTotals {
  std::uint64_t count = 0, tokens = 0, loads = 0, loads_tokens = 0, unknown_tokens = 0;
};

// Comparing with max - b avoids doing the addition that would overflow. With a = max - 1 and b =
// 3, a exceeds max - 3, so the result is max.
std::uint64_t add_sat_answer(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An item with 50 tokens that loads adds 1 to `count` and `loads` and 50 to both token sums. One
// that loads with no token figure adds 1 to `count`, `loads` and `unknown_tokens`, so a missing
// figure is never mistaken for zero.
void count_answer(TokenTotals& t, const CatalogItem& item) {
  ++t.count;
  if (item.tokens) {
    t.tokens = add_sat_answer(t.tokens, *item.tokens);
    if (item.loads) t.loads_tokens = add_sat_answer(t.loads_tokens, *item.tokens);
  } else {
    ++t.unknown_tokens;
  }
  if (item.loads) ++t.loads;
}

json::Value group_answer(const std::map<std::string, TokenTotals>& rows) {
  json::Object o;
  // The map is ordered, so keys come out sorted and the output does not depend on the order of the
  // items.
  for (const auto& [key, t] : rows) {
    json::Object row;
    row.push_back("count", t.count);
    row.push_back("tokens", t.tokens);
    row.push_back("loads", t.loads);
    row.push_back("loadsTokens", t.loads_tokens);
    row.push_back("unknownTokens", t.unknown_tokens);
    o.push_back(key, std::move(row));
  }
  return json::Value(std::move(o));
}

}  // namespace

bool item_matches(const Filter& f, const CatalogItem& item) {
  return filter_matches(f, ItemView{item.kind, item.agent, item.source, item.name, item.description, item.path, item.loads});
}

json::Value totals(const std::vector<const CatalogItem*>& items) {
  std::map<std::string, TokenTotals> by_agent, by_kind, by_source;
  for (const auto* i : items) {
    // Indexing creates a zeroed row the first time a key is seen, so only keys that occur appear
    // in the answer.
    count_answer(by_agent[i->agent], *i);
    count_answer(by_kind[i->kind], *i);
    count_answer(by_source[i->source], *i);
  }
  json::Object o;
  o.push_back("byAgent", group_answer(by_agent));
  o.push_back("byKind", group_answer(by_kind));
  o.push_back("bySource", group_answer(by_source));
  return json::Value(std::move(o));
}

json::Value answer(const Catalogue& c, const Filter& f) {
  std::vector<const CatalogItem*> kept;
  json::Array rows;
  for (const auto& item : c.items)
    if (item_matches(f, item)) {
      // The pointer refers into `c.items`, which is const here and outlives `kept`, so it stays
      // valid for the totals.
      kept.push_back(&item);
      rows.push_back(json::to_value(item));
    }
  json::Array notes;
  for (const auto& n : c.notes) notes.emplace_back(n);
  json::Object o;
  // The order of these pushes is the order of keys in the reply, and the route test compares it
  // exactly.
  o.push_back("items", std::move(rows));
  o.push_back("count", kept.size());
  o.push_back("totals", totals(kept));
  o.push_back("notes", std::move(notes));
  o.push_back("scannedAt", c.scanned_at);
  o.push_back("project", c.project ? json::Value(*c.project) : json::Value(nullptr));
  o.push_back("estimate", std::string(kEstimate));
  return json::Value(std::move(o));
}

}  // namespace rez::catalog

/*
 * Checks the item orders by sorting small JSON lists and comparing the written result with the
 * expected text. Each Case pairs one order with an input list; sorted() parses, sorts and writes
 * it back, and a table-driven test compares the outcome. A second test calls the order functions
 * directly, giving each item as both arguments.
 */
#include "v2/order/list_orders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::order {
namespace {

// The items of a JSON array sorted stably, each written back compactly on
// its own line, so a failure shows the whole order.
std::string sorted(std::string_view items, const std::function<bool(const json::Value&, const json::Value&)>& before) {
  // EXPECT_TRUE records a failure but does not stop the function, hence the second test with its
  // early return, which keeps as_array() from running on something that is not a list.
  auto v = json::parse(items);
  EXPECT_TRUE(v && v->is_array()) << items;
  if (!v || !v->is_array()) return {};
  json::Array a = v->as_array();
  // The stable sort matters to the expected texts: under failed_first the items 1, 3 and 5 are
  // equal and must stay in that order.
  std::stable_sort(a.begin(), a.end(), before);
  std::string out;
  for (const auto& e : a) out += json::write(e) + "\n";
  return out;
}

struct Case {
  const char* name;
  std::function<bool(const json::Value&, const json::Value&)> order;
  const char* items;
  const char* expected;
};

TEST(ListOrders, EachOrderOverItsLists) {
  // In the last list, "b" and "a" share the date 2026-01-02 and go by descending id. The item
  // without an id and the one with the number 7 follow in input order, since a number is not a
  // text id. "d" falls back to 2025-12-31, and "e", with no date, ends the list. In the seat list
  // the accented letter comes last because its first UTF-8 byte is above those of the ASCII
  // letters.
  const Case cases[] = {
      {"checkpoints: not ok first, each group by seat", not_ok_first,
       R"([{"status":"ok","seat":"b"},{"status":"failed","seat":"z"},{"seat":"c"},{"status":"ok","seat":"a"},)"
       R"({"status":"OK","seat":"d"},{"status":"failed"}])",
       "{\"status\":\"failed\"}\n{\"seat\":\"c\"}\n{\"status\":\"OK\",\"seat\":\"d\"}\n"
       "{\"status\":\"failed\",\"seat\":\"z\"}\n{\"status\":\"ok\",\"seat\":\"a\"}\n{\"status\":\"ok\",\"seat\":\"b\"}\n"},
      {"checkpoints: seats by bytes", not_ok_first, R"([{"seat":"b"},{"seat":"B"},{"seat":"\u00e9"},{"seat":"a"}])",
       "{\"seat\":\"B\"}\n{\"seat\":\"a\"}\n{\"seat\":\"b\"}\n{\"seat\":\"\u00e9\"}\n"},
      {"executions: failed first, nothing else moves", failed_first,
       R"([{"id":1,"status":"success"},{"id":2,"status":"error"},{"id":3},{"id":4,"status":"crashed"},{"id":5,"status":"waiting"}])",
       "{\"id\":2,\"status\":\"error\"}\n{\"id\":4,\"status\":\"crashed\"}\n{\"id\":1,\"status\":\"success\"}\n"
       "{\"id\":3}\n{\"id\":5,\"status\":\"waiting\"}\n"},
      {"decisions by status rank", decision_status,
       R"([{"id":"a","status":"rejected"},{"id":"b","status":"superseded"},{"id":"c"},{"id":"d","status":"accepted"},)"
       R"({"id":"e","status":"proposed"},{"id":"f","status":"accepted"}])",
       "{\"id\":\"d\",\"status\":\"accepted\"}\n{\"id\":\"f\",\"status\":\"accepted\"}\n"
       "{\"id\":\"e\",\"status\":\"proposed\"}\n{\"id\":\"b\",\"status\":\"superseded\"}\n"
       "{\"id\":\"a\",\"status\":\"rejected\"}\n{\"id\":\"c\"}\n"},
      {"decisions newest first; equal dates fall back to ids", decision_newest,
       R"([{"id":"a","decidedAt":"2026-01-02"},{"id":"b","decidedAt":"2026-01-02T10:00:00Z"},)"
       R"({"id":"c","createdAt":"2026-03-01T00:00:00Z"},{"id":"d","decidedAt":"2026-1-9","createdAt":"2025-12-31"},)"
       R"({"decidedAt":"2026-01-02"},{"id":7,"decidedAt":"2026-01-02"},{"id":"e"}])",
       "{\"id\":\"c\",\"createdAt\":\"2026-03-01T00:00:00Z\"}\n{\"id\":\"b\",\"decidedAt\":\"2026-01-02T10:00:00Z\"}\n"
       "{\"id\":\"a\",\"decidedAt\":\"2026-01-02\"}\n{\"decidedAt\":\"2026-01-02\"}\n{\"id\":7,\"decidedAt\":\"2026-01-02\"}\n"
       "{\"id\":\"d\",\"decidedAt\":\"2026-1-9\",\"createdAt\":\"2025-12-31\"}\n{\"id\":\"e\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.items, c.order), c.expected) << c.name;
}

TEST(ListOrders, TheyAreStrictWeakOrders) {
  // No item comes before itself, so std::sort may use them.
  auto v = json::parse(R"([{"status":"ok","seat":"a"},{"status":"error"},{"id":"x","decidedAt":"2026-01-01"},{}])");
  // ASSERT, not EXPECT: the loop dereferences v, so the test must end here if the parse failed.
  ASSERT_TRUE(v);
  for (const auto& item : v->as_array())
    for (auto order : {not_ok_first, failed_first, decision_status, decision_newest})
      EXPECT_FALSE(order(item, item)) << json::write(item);
}

}  // namespace
}  // namespace rez::order

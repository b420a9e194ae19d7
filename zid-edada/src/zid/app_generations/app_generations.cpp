/*
 * Builds the generation list in two passes, first the ids and then one app_graph lookup for each.
 * A failure at any step returns its error instead of a partial list.
 */
#include "zid/app_generations/app_generations.hpp"

#include "base/json/record.hpp"
#include "store/db/db.hpp"

namespace rez::app_generations {

app_graph::Answer<json::Value> list_generations(sqlite::Conn& c) {
  // The ids are collected first so that this query has finished before generation_record runs its
  // own statements on the same connection.
  std::vector<std::int64_t> ids;
  auto st = store::store_db::query(c, "SELECT id FROM app_generation ORDER BY id DESC", false,
                                   [](store::store_db::Stmt&) {}, [&](store::store_db::Stmt& s) { ids.push_back(s.int64(0)); });
  if (!st) return fail_with(app_graph::ApiError::from_sqlite(st.error()));
  json::Array list;
  for (std::int64_t id : ids) {
    auto g = app_graph::generation_record(c, id);
    if (!g) return fail_with(std::move(g.error()));
    // An id with no record by the time it is looked up is skipped, not treated as an error.
    if (*g) list.push_back(json::to_value(**g));
  }
  auto cur = app_graph::current_generation(c);
  if (!cur) return fail_with(std::move(cur.error()));
  json::Object o;
  o.push_back("generations", json::Value(std::move(list)));
  o.push_back("current", *cur ? json::Value(static_cast<long long>(**cur)) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace rez::app_generations

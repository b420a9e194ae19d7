// The layers of one generation with the edges that cross between them.
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "zid/app_graph/app_graph.hpp"

namespace rez::app_graph {

Answer<json::Value> layers_view(Conn& c, std::optional<std::int64_t> asked) {
  auto chosen = resolve_generation(c, asked);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  if (!*chosen) {
    out.push_back("generation", json::Value());
    out.push_back("layers", json::Value(json::Array()));
    out.push_back("edges", json::Value(json::Array()));
    out.push_back("unassigned", json::Value(0));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  auto gen = generation_record(c, g);
  if (!gen) return fail_with(std::move(gen.error()));
  if (!*gen) return fail_with(ApiError::internal("generation row missing"));
  auto layers = layer_list(c, g);
  if (!layers) return fail_with(std::move(layers.error()));
  // Live edges whose two ends sit in different layers, per layer pair and type.
  auto st = c.prepare(
      "SELECT a.layer, b.layer, e.type, count(*) FROM app_edge e\n"
      "JOIN app_node a ON a.generation = e.generation AND a.id = e.src\n"
      "JOIN app_node b ON b.generation = e.generation AND b.id = e.dst\n"
      "WHERE e.generation = ?1 AND a.retired = 0 AND b.retired = 0 AND a.layer IS NOT NULL AND b.layer IS NOT NULL\n"
      "AND a.layer <> b.layer GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, g);
  json::Array edges;
  std::string from, to;
  json::Object types;
  long long count = 0;
  auto flush = [&] {
    if (count == 0) return;
    json::Object e;
    e.push_back("from", json::Value(from));
    e.push_back("to", json::Value(to));
    e.push_back("count", json::Value(count));
    e.push_back("types", json::Value(std::move(types)));
    edges.push_back(json::Value(std::move(e)));
    types = json::Object();
    count = 0;
  };
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (!*row) break;
    if (st->text(0) != from || st->text(1) != to) {
      flush();
      from = st->text(0);
      to = st->text(1);
    }
    const long long n = static_cast<long long>(st->int64(3));
    types.push_back(st->text(2), json::Value(n));
    count += n;
  }
  flush();
  auto un = c.prepare("SELECT count(*) FROM app_node WHERE generation = ?1 AND retired = 0 AND layer IS NULL");
  if (!un) return fail_with(ApiError::from_sqlite(un.error()));
  un->bind(1, g);
  auto row = un->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  out.push_back("generation", json::to_value(**gen));
  out.push_back("layers", std::move(*layers));
  out.push_back("edges", json::Value(std::move(edges)));
  out.push_back("unassigned", json::Value(static_cast<long long>(*row ? un->int64(0) : 0)));
  return json::Value(std::move(out));
}

}  // namespace rez::app_graph

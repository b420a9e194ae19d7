#pragma once
// The application graph's one walk over a statement's rows: prepare, bind,
// step, one call per row; a row that answers a failure ends the walk with it.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zid/app_graph/app_graph.hpp"

namespace rez::app_graph {

template <class Bind, class Row>
Answer<void> statement_rows(Conn& c, std::string_view sql, Bind&& bind, Row&& row) {
  auto st = c.prepare(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  bind(*st);
  for (;;) {
    auto r = st->step();
    if (!r) return fail_with(ApiError::from_sqlite(r.error()));
    if (!*r) return {};
    if constexpr (std::is_void_v<decltype(row(*st))>) {
      row(*st);
    } else if (auto ok = row(*st); !ok) {
      return ok;
    }
  }
}

// The same with the generation as ?1.
template <class Row>
Answer<void> generation_rows(Conn& c, std::string_view sql, std::int64_t generation, Row&& row) {
  return statement_rows(c, sql, [generation](auto& st) { st.bind(1, generation); }, std::forward<Row>(row));
}

}  // namespace rez::app_graph

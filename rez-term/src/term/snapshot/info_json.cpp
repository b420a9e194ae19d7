#include "term/snapshot/info_json.hpp"

namespace rez::snapshot {

json::Value to_json(const GridInfo& g) {
  json::Object cursor{{"row", g.cursor.row}, {"col", g.cursor.col}, {"visible", g.cursor.visible},
                      {"wrapPending", g.cursor.wrap_pending}};
  json::Array modes;
  for (auto& m : g.modes) modes.emplace_back(m);
  json::Object o;
  o.push_back("core", g.core);
  o.push_back("cols", unsigned(g.cols));
  o.push_back("rows", unsigned(g.rows));
  o.push_back("historyLines", g.history_lines);
  o.push_back("scrollbackCap", g.scrollback_cap);
  o.push_back("altScreen", g.alt_screen);
  o.push_back("cursor", std::move(cursor));
  o.push_back("title", g.title ? json::Value(*g.title) : json::Value(nullptr));
  o.push_back("modes", std::move(modes));
  o.push_back("bytesFed", g.bytes_fed);
  o.push_back("approxBytes", g.approx_bytes);
  return o;
}

}  // namespace rez::snapshot

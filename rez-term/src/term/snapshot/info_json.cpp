/*
 * Writes the state summary and its cursor as JSON from one table per struct that pairs each key
 * with a member; a member missing from its table is missing from the output.
 */
#include "term/snapshot/info_json.hpp"

#include "base/json/record.hpp"

namespace rez::snapshot {

const json::Record<GridCursor>& GridCursor::json_record() {
  using C = GridCursor;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto r =
      json::record<C>("TerminalCursor", json::field("row", &C::row), json::field("col", &C::col),
                      json::field("visible", &C::visible), json::field("wrapPending", &C::wrap_pending));
  return r;
}

const json::Record<GridInfo>& GridInfo::json_record() {
  using G = GridInfo;
  static const auto r = json::record<G>(
      "TerminalSnapshot", json::field("core", &G::core), json::field("cols", &G::cols), json::field("rows", &G::rows),
      json::field("historyLines", &G::history_lines), json::field("scrollbackCap", &G::scrollback_cap),
      json::field("altScreen", &G::alt_screen), json::field("cursor", &G::cursor), json::field("title", &G::title),
      json::field("modes", &G::modes), json::field("bytesFed", &G::bytes_fed),
      json::field("approxBytes", &G::approx_bytes));
  return r;
}

json::Value to_json(const GridInfo& g) { return json::to_value(g); }

}  // namespace rez::snapshot

// Placed after the namespace closes, so the types are named in full.
REZ_JSON_RECORD(rez::snapshot::GridCursor);
REZ_JSON_RECORD(rez::snapshot::GridInfo);

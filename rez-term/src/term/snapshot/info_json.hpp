#pragma once
// The JSON form of the state summary.
#include "base/json/value.hpp"
#include "term/snapshot/snapshot.hpp"

namespace rez::snapshot {

// core, cols, rows, historyLines, scrollbackCap, altScreen,
// cursor {row, col, visible, wrapPending}, title, modes, bytesFed, approxBytes.
json::Value to_json(const GridInfo& info);

}  // namespace rez::snapshot

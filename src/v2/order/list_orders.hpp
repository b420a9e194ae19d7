#pragma once
// Orders of JSON item lists that several answers share: run checkpoints,
// n8n executions and decisions. Each is a "comes before" test for a stable
// sort; a missing key reads as absent.
#include "base/json/value.hpp"

namespace rez::order {

// Items whose "status" is not "ok" first; then by "seat" in byte order (a
// missing seat is the empty text).
bool not_ok_first(const json::Value& a, const json::Value& b);
// An item whose "status" is "crashed" or "error" before one whose is
// neither; no other order.
bool failed_first(const json::Value& a, const json::Value& b);
// By the rank of "status": accepted, proposed, superseded, anything else.
bool decision_status(const json::Value& a, const json::Value& b);
// Newest date first: the first 10 characters of "decidedAt" when it is a
// text of at least 10 bytes, else of "createdAt"; on equal dates items with
// a text "id" first, two text ids in descending byte order.
bool decision_newest(const json::Value& a, const json::Value& b);

}  // namespace rez::order

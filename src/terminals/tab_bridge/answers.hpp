#pragma once
// The questions the service asks the window and waits on: a route stores a
// waiter under the request id it sends, the window's answer (through
// another route) is handed to that waiter once. Whoever removes the entry
// first wins: an answer after the waiter gave up is dropped.
#include <string>

#include "base/json/value.hpp"
#include "control/api/adapter.hpp"

namespace rez::tab_bridge {

// A waiter for the answer to the request id. A waiter already stored under
// the same id is ended without an answer. The caller sends its question,
// waits with its own limit, and calls forget_window_request when it gives
// up or the question could not be delivered.
api::Later<json::Value> await_window_answer(const std::string& request_id);
// Hands the answer to the waiter of the request id; false when none waits
// (a late or unknown answer, which is dropped).
bool answer_window_request(const std::string& request_id, json::Value answer);
// Removes the request id's waiter, if any, without answering it.
void forget_window_request(const std::string& request_id);

}  // namespace rez::tab_bridge

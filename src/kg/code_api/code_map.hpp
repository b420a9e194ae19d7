#pragma once
// The Code map tab's half of the service: the last state each project's tab
// reported, and the waiters of control calls for the tab's reply.
#include <chrono>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace rez::code_api {

// {scope, state, at}, all null until a report (or a scope that took).
json::Object empty_map_state();
json::Object map_state(const std::string& project_id);
// A report: the state and the time it came; the scope is left alone.
void store_report(const std::string& project_id, json::Value state);
void store_scope(const std::string& project_id, const std::string& scope);
std::optional<std::string> current_scope(const std::string& project_id);

// "req_" + Unix milliseconds + "_" + a process-wide counter.
std::string new_request_id();

}  // namespace rez::code_api

#pragma once
// The service's log: each event one compact JSON object on standard error,
// {"ts","level","msg", then the caller's members}, ended by a line feed and
// written whole even when threads log at once. Logging never fails.
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::zavava_log {

// The line for (level, msg, fields), without its line feed. A field named
// like one of the first three replaces that value in its place.
std::string line(std::string_view level, std::string_view msg, json::Object fields = {});

void log(std::string_view level, std::string_view msg, json::Object fields = {});

}  // namespace rez::zavava_log

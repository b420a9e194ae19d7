#pragma once
// Small helpers the find shares with its neighbours: a text member read
// without failing, a lookup that falls back to its key, and one error line
// in the service log.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::find {

// The member's text when the value is an object and the member a text; else empty.
std::string_view str_or_empty(const json::Value& v, std::string_view member);
// The value stored under the key, else the key itself.
std::string get_or_key(const std::map<std::string, std::string>& m, const std::string& key);
// One entry of level "error" in the service log, scoped by `source`.
void log_error(std::string_view source, std::string_view message, std::optional<json::Value> detail = std::nullopt);

}  // namespace rez::find

#pragma once
// Logical key names ("enter", "ctrl+c", "shift+tab", "f5") and the bytes a
// terminal receives when such a key is pressed.
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::seats {

// Ok for 1 to 24 bytes of parts joined by "+", each part a-z and 0-9; else
// the sentence that says what a logical key is.
Result<void, std::string> check_key_name(std::string_view name);
// The bytes of pressing `name` (ESC O A for up in application cursor mode),
// or the sentence why it is not a key.
Result<std::string, std::string> key_bytes(std::string_view name, bool app_cursor);

}  // namespace rez::seats

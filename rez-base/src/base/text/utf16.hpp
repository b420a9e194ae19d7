#pragma once
// UTF-16 text from files and programs that write it (Windows tools, some
// exports), turned into the UTF-8 the rest of the system uses.
#include <string>
#include <string_view>

namespace rez::text {

// UTF-16 little-endian bytes as UTF-8: an unpaired surrogate becomes
// U+FFFD; a trailing odd byte is not decoded.
std::string utf16le_to_string(std::string_view bytes);

}  // namespace rez::text

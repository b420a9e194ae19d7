#pragma once
// Absolute paths taken out of texts shown to others.
#include <string>
#include <string_view>

namespace rez::text {

// Every absolute path in a space-separated text replaced by "<path>": a
// word whose core (brackets, commas, colons and semicolons stripped at both
// ends) starts with "/" and holds another "/" later. Spacing is kept.
std::string redact_paths(std::string_view s);

}  // namespace rez::text

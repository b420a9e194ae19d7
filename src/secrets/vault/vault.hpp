#pragma once
// The secrets vault. Its start-up step and the set of values it currently
// knows, which the service log hides wherever they appear.
#include <string>
#include <string_view>

namespace rez::vault {

// Opens the vault back end once (nothing to open yet).
void open_backend();

// The vault's values as the log must hide them: the back end adds a value
// when it reads or stores it and drops it when it is deleted. Empty values
// are never held.
void note_known_value(std::string value);
void forget_known_value(std::string_view value);
void forget_all_known_values();

// Whether any value is known (one atomic read).
bool holds_known_values();

// The text with every occurrence of a currently known value replaced by
// "[vault:redacted]"; where two values start at one place the longer one
// is hidden. Cheap when no value is known.
std::string redact_known_values(std::string_view text);

}  // namespace rez::vault

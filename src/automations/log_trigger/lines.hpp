#pragma once
// Log line analysis: a line's level, its secrets masked and its length
// capped, its shape with times, ids, hashes and numbers taken out, and the
// fingerprint of that shape. Pure; the patterns are compiled once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::log_trigger {

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view level_name(LogLevel l);

namespace lines {
// The word table ("err", "warning", "notice", ...): trimmed, unquoted,
// ASCII lower-cased; none for another word.
std::optional<LogLevel> level_from_word(std::string_view word);
// The level a raw line states: its JSON keys, else its text's patterns.
std::optional<LogLevel> detect_level(std::string_view line);
// Secrets masked (the vault's values, then the usual token shapes), cut to
// 2,000 bytes on a character boundary with "…" after.
std::string redact_and_cap(std::string_view text);
// Times, ids, hex runs and numbers replaced by <time>, <id>, <hex>, <n>;
// white space folded; at most 300 bytes.
std::string normalise(std::string_view text);
// The first 16 hex digits of SHA-256 of the shape.
std::string fingerprint(std::string_view text);
// The same of a shape normalise gave already.
std::string fingerprint_of_shape(std::string_view shape);
// The first n bytes, never ending inside a character.
std::string_view cut_bytes(std::string_view s, std::size_t n);
}  // namespace lines

}  // namespace rez::log_trigger

#pragma once
// UTF-8 and Unicode text helpers. "Characters" are Unicode scalar values;
// cuts at a length never split one. ICU stays behind this header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of UTF-8 decoding at the start of `s`.
// For a well-formed sequence: its scalar value, its length, valid = true.
// For an ill-formed start: U+FFFD, the length of the maximal subpart that
// is replaced by one U+FFFD (at least 1), valid = false.
// On empty input: len = 0.
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;
  bool valid = false;
};
Decoded decode_step(std::string_view s);
// No C0 control character, DEL or C1 control character (U+0000 to U+001F,
// U+007F to U+009F) in the text, read step by step as decode_step reads it.
bool control_free(std::string_view s);

// Appends the UTF-8 form of a scalar value. Surrogates and values above
// U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(char32_t cp);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Decodes with one U+FFFD for every maximal ill-formed subpart.
std::string lossy_utf8(std::string_view s);

// Number of scalar values (an ill-formed subpart counts as one, as
// lossy_utf8 would write it).
std::size_t char_count(std::string_view s);

// The longest prefix of at most `n` characters. Never splits a character.
std::string_view truncate_chars(std::string_view s, std::size_t n);

// Byte offset of the `n`-th character (the length when there are fewer).
std::size_t char_offset(std::string_view s, std::size_t n);

// The longest prefix of at most `n` bytes that does not end inside a
// character (the cut moves back to the character's first byte).
std::string_view prefix_bytes(std::string_view s, std::size_t n);
// The last `n` bytes at most, starting at a character's first byte (a cut
// inside a character moves forward past it).
std::string_view suffix_bytes(std::string_view s, std::size_t n);

// Bounds a growing buffer (a run's captured output) to a tail of whole
// lines: when it is longer than `max` bytes, the cut point n - max moves
// back to its character's first byte, and the tail starts after the first
// line feed at or past it (at the cut point when there is none). Whether
// anything was cut.
bool keep_tail(std::string& buf, std::size_t max);

// Unicode White_Space removed at the ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII-only white space (space, tab, CR, LF, FF, VT) removed at the ends.
std::string_view trim_ascii(std::string_view s);

// Full Unicode case mapping, language-independent (ICU root locale).
// Ill-formed input is decoded lossily first.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// ASCII letters only.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Unicode Normalization Form C (ICU, quick check first). Ill-formed input
// is decoded lossily first.
std::string nfc(std::string_view s);
bool is_nfc(std::string_view s);

// Unicode properties: Alphabetic; Numeric types Nd, Nl, No; White_Space.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_whitespace(char32_t c);

// The decimal integer that fills s[start, end) exactly: an optional "+" or
// "-" and at least one digit, within the signed 64-bit range; none when the
// range is empty, reversed, past the end or splits a character.
std::optional<std::int64_t> parse_int_in(std::string_view s, std::size_t start, std::size_t end);

// The unsigned decimal number that is the whole text: an optional "+" and at
// least one ASCII digit, within 64 bits; none for anything else (a sign
// alone, "-", white space, any other character, an overflow).
std::optional<std::uint64_t> parse_u64(std::string_view s);

// The first line that is not blank, trimmed; empty when every line is
// blank. Lines end at "\n"; a "\r" before it goes with the trimming.
std::string first_nonempty_line(std::string_view s);
// The next line of `rest`, taken off its front: up to the first "\n" (a
// "\r" before it dropped too), or all that is left.
std::string_view take_line(std::string_view& rest);

// Every occurrence of `what`, left to right and not overlapping, replaced
// by `with`; an empty `what` leaves the text as it is.
std::string replace_all(std::string_view s, std::string_view what, std::string_view with);

// The word as one POSIX shell word: between single quotes, each single quote
// inside written as '\'' (close, an escaped quote, open again).
std::string single_quote(std::string_view word);

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix);
bool ends_with_ci_ascii(std::string_view s, std::string_view suffix);

// The texts with `sep` between them ("Known: a, b, c" lists of refusals).
template <class R>
std::string join(const R& parts, std::string_view sep = ", ") {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

}  // namespace rez::text

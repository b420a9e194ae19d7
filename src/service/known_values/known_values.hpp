#pragma once
// The secret values the vault has handed out, which the service log (and
// any other text the system shows) hides wherever they appear. Kept apart
// from the vault itself so that the log, which the vault writes to, can
// hide them without depending on the vault.
#include <cstddef>
#include <string>
#include <string_view>

namespace rez::known_values {

// The back end adds a value when it reads or stores it and drops it when
// it is deleted. Empty values are never held.
void note_known_value(std::string value);
void forget_known_value(std::string_view value);
void forget_all_known_values();

// Whether any value is known (one atomic read).
bool holds_known_values();

// The text with every occurrence of a currently known value replaced by
// "[vault:redacted]"; where two values start at one place the longer one
// is hidden. Cheap when no value is known.
std::string redact_known_values(std::string_view text);

// Redaction of text that arrives in pieces (a terminal's output): a known
// value split across two pieces is hidden all the same. `feed` answers what
// can be shown now, redacted, and holds back the end of the text that could
// still be the start of a known value; `flush` stops waiting and answers
// what was held, redacted. Not shared between threads.
class StreamRedactor {
 public:
  std::string feed(std::string_view piece);
  std::string flush();
  bool holding() const { return !held_.empty(); }

 private:
  std::string held_;
};

// One line: known values redacted, each run of white space one space,
// trimmed, cut at `limit` bytes on a character boundary with "..." appended.
std::string redacted_line(std::string_view text, std::size_t limit);

}  // namespace rez::known_values

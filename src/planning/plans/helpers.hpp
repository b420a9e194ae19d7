#pragma once
// Small helpers the plan code lends to its neighbours.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/errors/errors.hpp"

namespace rez::plans {

// The store error of invalid input with the sentence (answered 400).
api::RecordError invalid(std::string sentence);

// The last n lines of a text file (a carriage return before a line feed is
// not part of the line); empty when the file cannot be read as UTF-8 text.
std::vector<std::string> last_lines(const std::filesystem::path& path, std::size_t n);

// Whether the optional text is exactly "index".
bool is_index(const std::optional<std::string>& text);

// One verdict of a record: its word and its time.
struct VerdictEntry {
  std::string verdict;
  std::string at;
  bool operator==(const VerdictEntry&) const = default;
};
// The entry before an approval: when the later of the two (by time, the
// second on a tie) approves, the other one unless it approves too.
std::optional<VerdictEntry> before_approval(const std::optional<VerdictEntry>& first,
                                            const std::optional<VerdictEntry>& second);

}  // namespace rez::plans

#pragma once
// The workspace search: walks folders with several threads, matches file
// and folder names against the query (ranked, best kept) and searches the
// contents of regular files line by line. Ignore files and hidden entries
// are honoured unless `hidden`; links are never followed; `.git` is never
// entered; binary, empty and large files are skipped. Regular expressions
// are RE2's (linear time, 8 MiB, nesting counted before compiling).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.hpp"

namespace rez::rg_search {

enum class SearchMode { All, Names, Contents };

struct SearchOptions {
  std::string q;
  std::chrono::milliseconds budget{5000};
  std::uint64_t max_files = 200;
  std::uint64_t max_hits = 1000;
  std::uint64_t max_per_file = 50;
  std::uint64_t max_file_size = 2 * 1024 * 1024;
  std::uint64_t max_names = 200;
  unsigned threads = 4;
  bool count_ignored = true;
  bool case_sensitive = false;
  bool whole_word = false;
  bool regex = false;
  bool hidden = false;
  SearchMode mode = SearchMode::All;
};

SearchOptions default_options(std::string q, SearchMode mode);

struct SearchRoot {
  std::filesystem::path path;
  std::set<std::string> not_descended;  // full paths matched by name, not walked into
  std::set<std::string> left_out;       // full paths the walk leaves out
};

struct MatchRange {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool operator==(const MatchRange&) const = default;
};

struct LineHit {
  std::string text;
  std::vector<MatchRange> ranges;  // UTF-16 units of `text`
  std::uint64_t line = 0;
  std::uint32_t col = 1;  // UTF-16 units of the whole line, 1-based
};

struct NameHit {
  std::string path;  // below its root, "/" between components
  std::size_t root = 0;
  std::int32_t score = 0;
  bool dir = false;
};

struct ContentHit {
  std::string path;
  std::size_t root = 0;
  LineHit hit;
};

using SearchEvent = std::variant<NameHit, ContentHit>;

struct SearchStats {
  std::optional<std::uint64_t> ignored;
  std::uint64_t git = 0;
  std::uint64_t excluded = 0;
  std::uint64_t left_out = 0;
  std::uint64_t refused = 0;
  std::uint64_t binary = 0;
  std::uint64_t large = 0;
  std::uint64_t unreadable = 0;
  std::vector<std::string> truncated_by;
  std::uint64_t files = 0;
  std::uint64_t searched = 0;
  std::uint64_t hits = 0;
  std::uint64_t names = 0;
  bool cancelled = false;
};

struct SearchError {
  bool not_a_folder = false;
  std::string message;
};

// The emit function: true when the event was queued.
using Emit = std::function<bool(const SearchEvent&)>;
// The caller's refusal test over a full path.
using Refusal = std::function<bool(const std::string& full)>;

// The first error sentence of the query and its matchers, or none.
std::optional<std::string> validate(const SearchOptions& opt);

// Blocks until the walk is over (or stopped by the budget, the flag or a
// refused emit).
Result<SearchStats, SearchError> search(const std::vector<SearchRoot>& roots, const SearchOptions& opt,
                                        const Refusal& refuse, const std::atomic<bool>& cancel, const Emit& emit);

// ---- the parts, each on its own

// The sentence for a pattern the regex library refused.
std::string pattern_error_text(std::string_view library_text);

// One character folded for a case-insensitive comparison (unchanged when
// the search is case-sensitive).
char32_t fold_case(char32_t c, bool case_sensitive);

bool is_boundary(std::optional<char32_t> prev, char32_t c);

// (matched, score) of one folded query word against a text.
std::pair<bool, std::int32_t> name_score(const std::u32string& needle, std::string_view text, bool case_sensitive,
                                         bool whole_word);

class NameMatcher;
class ContentMatcher;

Result<std::shared_ptr<const NameMatcher>> name_matcher(const SearchOptions& opt);
Result<std::shared_ptr<const ContentMatcher>> content_matcher(const SearchOptions& opt);

// The score of one entry (its file name, its path below the root, its
// depth; 1 is directly in the root), or none when it does not match.
std::optional<std::int32_t> match_entry(const NameMatcher& m, std::string_view name, std::string_view rel,
                                        std::size_t depth);

// One matching line (its bytes as read, line end included or not) as shown.
LineHit collect_line(const ContentMatcher& m, std::string_view raw, std::uint64_t line_no);

// The lines of a buffer the matcher matches, as (line bytes, 1-based number),
// at most `limit` (and whether more were there).
struct BufferMatches {
  std::vector<std::pair<std::string_view, std::uint64_t>> lines;
  bool more = false;
};
BufferMatches matching_lines(const ContentMatcher& m, std::string_view buffer, std::uint64_t limit);

// Which of two name hits is better (higher score, then smaller path, then
// larger root index, then a folder over a file).
bool better(const NameHit& a, const NameHit& b);

}  // namespace rez::rg_search

/*
 * Searches folder trees for entry names, line contents or both, and streams the results through a
 * callback. The search call turns the query into matchers, then walks the roots one after another;
 * within a root a pool of threads shares a queue of folders. Content hits go out during the walk
 * under one lock, while name hits are held in a bounded best-of list and sent, sorted, once the
 * walk has ended. The threads share one context with the counters, caps and stop flags, and poll
 * it between entries, so a timeout, a cancel or a full cap takes effect soon. Query checks and
 * scoring are plain functions that need no walk.
 */
#include "files/search_files/rg_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/search_files/ignore_rules.hpp"

namespace rez::rg_search {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Highlights kept for one line; collect_line stops looking for more matches once it holds this
// many.
constexpr std::size_t kMaxRanges = 16;
// Width of the excerpt of a long line, in characters and not bytes; the ellipses come on top.
constexpr std::size_t kShownChars = 240;
// Entries at this depth are still matched, but folders there are not queued, so the recursion has
// a bound.
constexpr std::size_t kMaxDepth = 128;
// The refusal text in compile spells this number out, so the two must change together.
constexpr int kMaxNesting = 250;
constexpr std::int64_t kPatternMemory = 8 * 1024 * 1024;
constexpr std::string_view kLineBreak = "a pattern cannot contain a line break; search for one line at a time";
constexpr std::string_view kEmptyQuery = "type something to search for";

// Scoring works on whole code points, so an index here is a character index and not a byte offset.
std::u32string decode_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = text::decode_step(s);
    out.push_back(d.cp);
    s.remove_prefix(d.len);
  }
  return out;
}

bool word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }
bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
// ASCII is settled without asking ICU. Code points 128 to 169 hold no letters, which is why the
// lookup starts above 169; the capitals below start at 192.
bool small_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c > 169 && u_islower(static_cast<UChar32>(c))); }
bool capital_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c > 191 && u_isupper(static_cast<UChar32>(c))); }
bool any_letter(char32_t c) { return ascii_letter(c) || (c > 169 && text::is_alphabetic(c)); }

// A line break the pattern asks for: a raw one, or an escape for one.
bool asks_for_line_break(std::string_view p, bool regex) {
  // A raw line break is refused for plain and regex queries alike, since matches are reported line
  // by line.
  if (p.find('\n') != std::string_view::npos) return true;
  if (!regex) return false;
  // Looks for a backslash followed by n, or by x and the hex forms 0a, {a} or {0a} in either
  // letter case.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    const char n = p[i + 1];
    if (n == 'n') return true;
    std::string_view rest = p.substr(i + 2);
    if (n == 'x' && (text::ascii_lower(rest.substr(0, 2)) == "0a" || text::ascii_lower(rest.substr(0, 3)) == "{a}" ||
                     text::ascii_lower(rest.substr(0, 4)) == "{0a}"))
      return true;
    // Without this skip, an escaped backslash followed by the letter n would be read as a line
    // break: the second backslash would seem to start a new escape.
    ++i;  // the escaped character is not read again
  }
  return false;
}

// The deepest nesting of groups, counted before anything is compiled.
int nesting_depth(std::string_view p) {
  // Returns the greatest number of groups open at once: "(a(b)c)" gives 2, while "[(]" and "\("
  // give 0 because a parenthesis in a class or after a backslash opens nothing.
  int depth = 0, most = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A "]" directly after "[" is a member of the class and does not close it.
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    } else if (c == '(') {
      most = std::max(most, ++depth);
    } else if (c == ')') {
      // A stray ")" must not push the count below zero, or later groups would be counted too
      // shallow.
      depth = std::max(0, depth - 1);
    }
  }
  return most;
}

// Errors are returned to the caller, so RE2's own logging is off. The memory cap bounds what one
// pattern may use. never_nl keeps a match from running over a line end, which matching_lines
// relies on because it searches a whole file at once.
RE2::Options re_options(bool case_sensitive) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kPatternMemory);
  o.set_case_sensitive(case_sensitive);
  o.set_never_nl(true);
  return o;
}

// A compiled pattern or the sentence why not.
Result<std::unique_ptr<RE2>> compile(const std::string& pattern, bool case_sensitive, bool regex) {
  // Both checks come before RE2 sees the pattern, so a line break gets its own sentence and deep
  // nesting is turned down without a compile.
  if (asks_for_line_break(pattern, regex)) return std::unexpected(Error{std::string(kLineBreak)});
  if (nesting_depth(pattern) > kMaxNesting)
    return std::unexpected(Error{pattern_error_text("error: the pattern nests groups more than 250 deep")});
  // "^" and "$" are the line's own ends.
  auto re = std::make_unique<RE2>("(?m)" + pattern, re_options(case_sensitive));
  if (!re->ok()) {
    // Compiled a second time without the "(?m)" prefix so that the error text quotes what the
    // caller passed; the first error serves if the bare pattern happens to compile.
    RE2 plain(pattern, re_options(case_sensitive));
    return std::unexpected(Error{pattern_error_text("error: " + (plain.ok() ? re->error() : plain.error()))});
  }
  return re;
}

// UTF-8 continuation bytes have the top bits 10, so other bytes start a character. The end of the
// text counts as a start too, because a match may end there.
bool char_start(std::string_view s, std::size_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// Characters above U+FFFF take a surrogate pair in UTF-16; columns and highlight ranges are
// reported in these units.
std::uint32_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace

// ---------------------------------------------------------------- matchers

class ContentMatcher {
 public:
  bool literal = false;  // plain bytes, case-sensitive: memmem
  std::string needle;
  // Set when `literal` is false; find dereferences it without a check, so a matcher must come from
  // content_matcher.
  std::unique_ptr<RE2> re;

  // The next match in `s` at or after `pos`: (start, end) in bytes.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view s, std::size_t pos) const {
    if (pos > s.size()) return std::nullopt;
    if (literal) {
      const void* at = ::memmem(s.data() + pos, s.size() - pos, needle.data(), needle.size());
      if (!at) return std::nullopt;
      const std::size_t b = static_cast<const char*>(at) - s.data();
      return std::pair{b, b + needle.size()};
    }
    re2::StringPiece m;
    // The whole text is passed along with a start position, not a cut-off tail, so "^" and "\b"
    // still see the character before `pos`.
    if (!re->Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, &m, 1))
      return std::nullopt;
    // The match points into `s`, so subtracting the base gives offsets from its start and not from
    // `pos`.
    const std::size_t b = m.data() - s.data();
    return std::pair{b, b + m.size()};
  }
};

// Holds either a pattern or a list of words. match_entry tests `re` first and looks at the words
// when it is null.
class NameMatcher {
 public:
  // Already folded by name_matcher under the same case setting; an entry has to match every one of
  // them, in its name or its path.
  std::vector<std::u32string> words;
  std::unique_ptr<RE2> re;
  bool case_sensitive = false;
  bool whole_word = false;
};

// Maps one code point to one code point, so the folded text keeps the length of the original and
// name_score can use one index for both.
char32_t fold_case(char32_t c, bool case_sensitive) {
  if (case_sensitive) return c;
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c > 127) return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return c;
}

// Tells whether a word part begins at `c`: at the start of the text, after a separator, at a
// small-to-capital step as in "fooBar", or where a letter follows a non-letter as in "2x". A digit
// after a letter, as in "v2", begins none.
bool is_boundary(std::optional<char32_t> prev, char32_t c) {
  if (!prev) return true;
  const char32_t a = *prev;
  for (char32_t sep : std::u32string_view(U"/\\_-. :()[]"))
    if (a == sep) return true;
  if (small_letter(a) && capital_letter(c)) return true;
  if (any_letter(a)) return false;
  return any_letter(c);
}

// Scores one folded needle in three steps: reject unless its characters occur in order, prefer a
// contiguous occurrence, else fall back to scattered characters. The needle must have been folded
// with the same case setting, as only the text is folded here. An empty needle matches with score
// 0.
std::pair<bool, std::int32_t> name_score(const std::u32string& needle, std::string_view text_bytes, bool case_sensitive,
                                         bool whole_word) {
  if (needle.empty()) return {true, 0};
  if (text_bytes.empty()) return {false, 0};
  const std::u32string chars = decode_chars(text_bytes);
  std::u32string folded = chars;
  for (auto& c : folded) c = fold_case(c, case_sensitive);
  {
    // A cheap pass that rejects most misses early. It also guarantees that the scattered search
    // further down finds a position for every needle character.
    std::size_t k = 0;
    for (char32_t c : folded)
      if (k < needle.size() && c == needle[k]) ++k;
    if (k < needle.size()) return {false, 0};
  }
  const std::size_t n = needle.size(), g = chars.size();
  std::optional<std::size_t> taken, first_found;
  // The test n <= g comes first because g - n is unsigned and would wrap for a needle longer than
  // the text.
  for (std::size_t b = 0; n <= g && b <= g - n; ++b) {
    if (folded.compare(b, n, needle) != 0) continue;
    const bool preceded = b > 0 && word_char(folded[b - 1]);
    const bool followed = b + n < g && word_char(folded[b + n]);
    if (whole_word) {
      if (preceded || followed) continue;
      taken = b;
      break;
    }
    // The first occurrence is kept as a fallback while the scan goes on for one that has no word
    // character before it.
    if (!first_found) first_found = b;
    if (!preceded) {
      taken = b;
      break;
    }
  }
  if (!taken && !whole_word) taken = first_found;
  if (taken) {
    const std::size_t b = *taken;
    // Worked for the needle "main": the text "main" gives 32 + 820 = 852, "main.cpp" gives 32 +
    // 520 + 36 = 588, "my_main" gives 32 + 470 = 502 and "domain" gives 32 + 400 = 432. The bonus
    // of up to 40 favours short texts among those that begin with the needle.
    std::int32_t score = static_cast<std::int32_t>(8 * n);
    if (b == 0)
      score += n == g ? 820 : 520 + std::max<std::int32_t>(40 - static_cast<std::int32_t>(g - n), 0);
    else
      score += is_boundary(chars[b - 1], chars[b]) ? 470 : 400;
    return {true, score};
  }
  if (whole_word) return {false, 0};
  // fuzzy: forward to the last character's end, then back for the tightest run
  std::size_t end = 0;
  for (std::size_t i = 0, k = 0; i < g && k < n; ++i)
    if (folded[i] == needle[k]) {
      if (++k == n) end = i;
    }
  // With "abc" in "a_abxc" the forward pass ends at index 5; walking back from there picks 5, 3
  // and 2, so the early "a" at 0 is dropped for the one next to "b".
  std::vector<std::size_t> pos(n);
  {
    std::size_t k = n;
    for (std::size_t i = end + 1; i-- > 0 && k > 0;)
      if (folded[i] == needle[k - 1]) pos[--k] = i;
  }
  // The same example scores 97: "a" after "_" gives 46 less 1 for starting at index 2, "b" gives
  // 16 + 24 for being adjacent, and "c" gives 16 less 4 for a distance of 2. Distance is capped,
  // so one gap costs at most 23, and a deep scatter can bring the total below zero.
  std::int32_t score = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = pos[k];
    const std::optional<char32_t> before = p == 0 ? std::nullopt : std::optional<char32_t>(chars[p - 1]);
    score += is_boundary(before, chars[p]) ? 46 : 16;
    if (k == 0) {
      score -= static_cast<std::int32_t>(std::min<std::size_t>(p, 20) / 2);
    } else {
      const std::size_t q = pos[k - 1];
      if (p == q + 1)
        score += 24;
      else
        score -= static_cast<std::int32_t>(std::min<std::size_t>(p - q, 21)) + 2;
    }
  }
  return {true, score};
}

// Picks the last line that starts with "error:", then the first non-empty line, then the whole
// text, so the caller gets one short sentence however many lines the input has.
std::string pattern_error_text(std::string_view library_text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = library_text; !rest.empty();) {
    auto line = text::trim(text::take_line(rest));
    if (!line.empty() && !line.starts_with("regex parse error")) lines.push_back(line);
  }
  std::string said;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with("error:")) {
      said = std::string(text::trim(it->substr(6)));
      break;
    }
  if (said.empty()) said = lines.empty() ? std::string(text::trim(library_text)) : std::string(lines.front());
  // Complaints about line terminators are swapped for the same sentence that asks_for_line_break
  // leads to.
  if (said.find("not allowed in a regex") != std::string::npos || said.find("line terminator") != std::string::npos)
    return std::string(kLineBreak);
  return "that is not a pattern ripgrep understands: " + said;
}

SearchOptions default_options(std::string q, SearchMode mode) {
  SearchOptions o;
  o.q = std::move(q);
  o.mode = mode;
  return o;
}

// Takes the byte search when the query is plain, case-sensitive and not bound to whole words; any
// other mix goes through RE2, with a plain query quoted first.
Result<std::shared_ptr<const ContentMatcher>> content_matcher(const SearchOptions& opt) {
  auto m = std::make_shared<ContentMatcher>();
  if (!opt.regex && opt.case_sensitive && !opt.whole_word) {
    if (opt.q.find('\n') != std::string::npos) return std::unexpected(Error{std::string(kLineBreak)});
    m->literal = true;
    m->needle = opt.q;
    return m;
  }
  std::string p = opt.regex ? opt.q : RE2::QuoteMeta(opt.q);
  // The group keeps an alternation together: "a|b" becomes "\b(?:a|b)\b", where bare "\ba|b\b"
  // would bind each "\b" to one branch. It also adds one level to the nesting count.
  if (opt.whole_word) p = "\\b(?:" + p + ")\\b";
  // In a plain query a backslash followed by n is ordinary text, so the escape scan stays off
  // unless the query holds a raw line break, which is refused either way.
  auto re = compile(p, opt.case_sensitive, opt.regex || opt.q.find('\n') != std::string::npos);
  if (!re) return std::unexpected(std::move(re.error()));
  m->re = std::move(*re);
  return m;
}

// In regex mode the query is one pattern, spaces included; otherwise white space splits it into
// words that may match in any order.
Result<std::shared_ptr<const NameMatcher>> name_matcher(const SearchOptions& opt) {
  auto m = std::make_shared<NameMatcher>();
  m->case_sensitive = opt.case_sensitive;
  m->whole_word = opt.whole_word;
  if (opt.regex) {
    std::string p = opt.whole_word ? "\\b(?:" + opt.q + ")\\b" : opt.q;
    auto re = compile(p, opt.case_sensitive, true);
    if (!re) return std::unexpected(std::move(re.error()));
    m->re = std::move(*re);
    return m;
  }
  std::u32string word;
  for (char32_t c : decode_chars(opt.q)) {
    if (text::is_whitespace(c)) {
      if (!word.empty()) m->words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word is
      // built.
      word.clear();
    } else {
      word.push_back(fold_case(c, opt.case_sensitive));
    }
  }
  if (!word.empty()) m->words.push_back(std::move(word));
  if (m->words.empty()) return std::unexpected(Error{std::string(kEmptyQuery)});
  return m;
}

// Gives the entry's score, or nothing when it does not match. The name is tried before the path,
// and a match in the name adds 10000 so that it outranks one found in the path alone.
std::optional<std::int32_t> match_entry(const NameMatcher& m, std::string_view name, std::string_view rel,
                                        std::size_t depth) {
  std::int64_t sum = 0;
  if (m.re) {
    re2::StringPiece hit;
    if (m.re->Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, &hit, 1)) {
      const std::int64_t start = hit.data() - name.data();
      // At least 1, so an empty name cannot cause a division by zero.
      const std::int64_t len = std::max<std::int64_t>(static_cast<std::int64_t>(name.size()), 1);
      // Rewards a match that covers much of the name and starts early: "main" in "main.cpp" covers
      // 50 percent, giving 50 * 4 - 0 + 10000 = 10200.
      sum = (static_cast<std::int64_t>(hit.size()) * 100 / len) * 4 - std::min<std::int64_t>(start, 60) + 10000;
    } else if (m.re->Match(re2::StringPiece(rel.data(), rel.size()), 0, rel.size(), RE2::UNANCHORED, &hit, 1)) {
      sum = 200 - std::min<std::int64_t>(hit.data() - rel.data(), 150);
    } else {
      return std::nullopt;
    }
  } else {
    for (const auto& w : m.words) {
      auto [in_name, s1] = name_score(w, name, m.case_sensitive, m.whole_word);
      if (in_name) {
        sum += s1 + 10000;
        continue;
      }
      auto [in_path, s2] = name_score(w, rel, m.case_sensitive, m.whole_word);
      // One word that fits neither name nor path rules the entry out, whatever the others scored.
      if (!in_path) return std::nullopt;
      sum += s2;
    }
  }
  // Each level below the root's direct children costs 6, so depth 3 loses 12; the next line takes
  // up to 20 more for a long name.
  sum -= 6 * static_cast<std::int64_t>(depth > 1 ? depth - 1 : 0);
  sum -= static_cast<std::int64_t>(std::min<std::size_t>(text::char_count(name), 80) / 4);
  return static_cast<std::int32_t>(sum);
}

// Turns one raw line into its shown excerpt and highlights. Offsets pass through three units:
// bytes from the matcher, characters for cutting, UTF-16 units in the result.
LineHit collect_line(const ContentMatcher& m, std::string_view raw, std::uint64_t line_no) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  // The matches are looked up again in this converted text, so the offsets fit what is shown. If
  // the conversion makes the match disappear, the line is still returned, with column 1 and no
  // ranges.
  const std::string line = text::valid_utf8(raw) ? std::string(raw) : text::lossy_utf8(raw);
  // byte ranges of the matches
  std::vector<std::pair<std::size_t, std::size_t>> bytes;
  for (std::size_t pos = 0; pos <= line.size() && bytes.size() < kMaxRanges;) {
    auto hit = m.find(line, pos);
    if (!hit) break;
    auto [b, e] = *hit;
    // An empty match has nothing to highlight; stepping one byte on keeps the loop from finding it
    // again for good.
    if (e == b) {
      pos = b + 1;
      continue;
    }
    // A match that starts or ends inside a character is dropped, since such an offset has no
    // character index.
    if (char_start(line, b) && char_start(line, e)) bytes.emplace_back(b, e);
    pos = e;
  }
  // the characters with their byte offsets and UTF-16 offsets
  std::vector<std::size_t> at_byte;  // byte offset of each character, then the end
  // Like at_byte it gets one extra entry for the end, so a match that reaches the end of the line
  // can be looked up as well.
  std::vector<std::uint32_t> at_unit;
  std::u32string chars;
  {
    std::string_view s = line;
    std::size_t off = 0;
    std::uint32_t units = 0;
    while (!s.empty()) {
      auto d = text::decode_step(s);
      at_byte.push_back(off);
      at_unit.push_back(units);
      chars.push_back(d.cp);
      units += utf16_units(d.cp);
      off += d.len;
      s.remove_prefix(d.len);
    }
    at_byte.push_back(off);
    at_unit.push_back(units);
  }
  // The binary search hits exactly, because the ranges kept above start and end on character
  // starts.
  auto char_index = [&](std::size_t byte) {
    return static_cast<std::size_t>(std::lower_bound(at_byte.begin(), at_byte.end(), byte) - at_byte.begin());
  };
  LineHit out;
  out.line = line_no;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // in characters
  for (auto [b, e] : bytes) ranges.emplace_back(char_index(b), char_index(e));
  // Counted from 1 over the full line, before white space or a long head is cut away, so it stays
  // valid as a position in the file.
  out.col = ranges.empty() ? 1 : 1 + at_unit[ranges.front().first];
  // leading white space, never past the first match
  std::size_t lead = 0;
  if (!ranges.empty())
    while (lead < ranges.front().first && text::is_whitespace(chars[lead])) ++lead;
  const std::size_t n = chars.size() - lead;
  std::size_t from = lead, to = chars.size();
  if (n > kShownChars) {
    // The window starts 40 characters before the first match and slides back at the end of the
    // line. With n = 1000, a match at 500 shows 460 to 700; one at 990 would start at 950 and is
    // moved to 760.
    const std::size_t f = ranges.empty() ? 0 : ranges.front().first - lead;
    std::size_t c = f > 40 ? f - 40 : 0;
    if (c + kShownChars > n) c = n - kShownChars;
    from = lead + c;
    to = from + kShownChars;
  }
  // Skipped indentation alone gets no leading ellipsis; only text cut by the window does.
  const bool head = from > lead && n > kShownChars;
  const bool tail = to < chars.size();
  if (head) out.text = "…";
  out.text.append(line, at_byte[from], at_byte[to] - at_byte[from]);
  if (tail) out.text += "…";
  // The leading ellipsis is one UTF-16 unit and pushes the highlights right by one: in an ASCII
  // line cut at 460, a match at 500 is reported at 41.
  const std::uint32_t shift = (head ? 1 : 0);
  // Ranges that are not wholly inside the window are left out, not clipped.
  for (auto [b, e] : ranges)
    if (b >= from && e <= to)
      out.ranges.push_back({at_unit[b] - at_unit[from] + shift, at_unit[e] - at_unit[from] + shift});
  return out;
}

// Searches the whole buffer and widens each hit to its line, so stretches without a match cost no
// line splitting. A line is listed once however many matches it has.
BufferMatches matching_lines(const ContentMatcher& m, std::string_view buf, std::uint64_t limit) {
  BufferMatches out;
  std::size_t pos = 0;
  std::size_t counted = 0;  // newlines are counted up to here
  std::uint64_t line_no = 1;
  while (pos <= buf.size()) {
    auto hit = m.find(buf, pos);
    if (!hit) break;
    const std::size_t b = hit->first;
    const void* before = b == 0 ? nullptr : ::memrchr(buf.data(), '\n', b);
    const std::size_t start = before ? static_cast<const char*>(before) - buf.data() + 1 : 0;
    const void* after = ::memchr(buf.data() + b, '\n', buf.size() - b);
    const std::size_t end = after ? static_cast<const char*>(after) - buf.data() : buf.size();
    if (b == buf.size() && start == b && b > 0) break;  // an empty match past the last line end
    // Counts just the newlines since the last reported line, so numbering a file takes one pass in
    // total.
    line_no += std::count(buf.data() + counted, buf.data() + start, '\n');
    counted = start;
    // Tested after a further matching line was found, so `more` is set when something was really
    // left out and not when the limit is met exactly.
    if (out.lines.size() >= limit) {
      out.more = true;
      break;
    }
    out.lines.emplace_back(buf.substr(start, end - start), line_no);
    // Goes on at the next line. For a last line without a newline this is one past the size, which
    // ends the loop.
    pos = end + 1;
  }
  return out;
}

// The order used to pick which hit to evict: higher score, then smaller path, then the later root,
// then a folder before a file.
bool better(const NameHit& a, const NameHit& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.path != b.path) return a.path < b.path;
  if (a.root != b.root) return a.root > b.root;
  return a.dir && !b.dir;
}

// Builds the matchers the mode needs and throws them away, so a query is refused here with the
// same sentences that search would give.
std::optional<std::string> validate(const SearchOptions& opt) {
  if (text::trim(opt.q).empty()) return std::string(kEmptyQuery);
  if (opt.mode != SearchMode::Names)
    if (auto c = content_matcher(opt); !c) return c.error().message;
  if (opt.mode != SearchMode::Contents)
    if (auto n = name_matcher(opt); !n) return n.error().message;
  return std::nullopt;
}

// ---------------------------------------------------------------- the walk

namespace {

// What the walk threads share for sending content hits; `mu` guards it while they run. `gone`
// records that the callback returned false.
struct EmitSink {
  std::mutex mu;
  const Emit* emit = nullptr;
  std::vector<std::string> reasons;
  std::uint64_t files = 0;
  std::uint64_t hits = 0;
  bool gone = false;
};

// Keeps the reasons free of duplicates and in the order they first came up.
void add_reason(std::vector<std::string>& reasons, std::string_view r) {
  if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.emplace_back(r);
}

// Keeps the best `limit` name hits offered by the walk threads.
struct TopNames {
  std::mutex mu;
  std::vector<NameHit> held;
  std::size_t limit = 200;
  bool truncated = false;

  void offer(NameHit h) {
    std::lock_guard lk(mu);
    if (held.size() < limit) {
      held.push_back(std::move(h));
      return;
    }
    // Once the list is full, a further hit means something is lost, be it the newcomer or the one
    // it replaces. With a limit of 0 nothing is held, but the flag is still set.
    truncated = true;
    if (held.empty()) return;
    // A linear scan for the worst hit held, which the newcomer replaces if it ranks higher.
    auto worst = held.begin();
    for (auto it = held.begin() + 1; it != held.end(); ++it)
      if (better(*worst, *it)) worst = it;
    if (better(h, *worst)) *worst = std::move(h);
  }
};

// The state of one search, shared by its walk threads. `names` or `content` is null when the mode
// does not ask for it, and the walk tests for that.
struct SearchContext {
  const NameMatcher* names = nullptr;
  const ContentMatcher* content = nullptr;
  const SearchOptions* opt = nullptr;
  Clock::time_point start;
  const std::atomic<bool>* cancel = nullptr;
  const Refusal* refuse = nullptr;
  EmitSink sink;
  TopNames top;
  std::atomic<std::uint64_t> searched{0}, binary{0}, large{0}, unreadable{0}, raw_entries{0}, visited{0};
  std::atomic<std::uint64_t> git{0}, excluded{0}, left_out{0}, refused{0};
  // `stopped` ends the search at once. `content_full` ends reading file contents while names may
  // go on. `stop_all` means a content cap was met and no names are wanted, so there is nothing
  // left to do.
  std::atomic<bool> stopped{false}, timed_out{false}, content_full{false}, stop_all{false};
  std::mutex fault_mu;
  std::string fault;  // the first fault a walk thread met: the search ends with it

  // Keeps the first fault. An empty message is replaced because search takes an empty `fault` to
  // mean that none occurred.
  void failed(std::string what) {
    {
      std::lock_guard lk(fault_mu);
      if (fault.empty()) fault = what.empty() ? std::string("a fault with no words") : std::move(what);
    }
    stopped = true;
  }

  // Sticky: once `stopped` is set, later calls return on the first test without reading the clock.
  // A timeout is noted separately so it can be reported as a reason.
  bool should_stop() {
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (cancel->load(std::memory_order_relaxed)) {
      stopped = true;
      return true;
    }
    if (Clock::now() - start >= opt->budget) {
      timed_out = true;
      stopped = true;
      return true;
    }
    return false;
  }
};

enum class Step { Continue, Quit };

// `per_file` is set when the file had more matching lines than the per-file limit let through.
struct FileLines {
  std::vector<LineHit> lines;
  bool per_file = false;
};

// One file's collected lines to the emit function.
Step emit_file_hits(SearchContext& cx, const std::string& rel, std::size_t root, FileLines& f) {
  if (cx.should_stop()) return Step::Quit;
  // Held while the whole file is sent, so the lines of one file reach the callback together and
  // walk threads do not call it at the same time.
  std::lock_guard lk(cx.sink.mu);
  auto& s = cx.sink;
  if (s.gone) {
    cx.stopped = true;
    return Step::Quit;
  }
  // A content cap was met. With names wanted the walk goes on for them alone; otherwise it quits.
  auto full = [&](std::string_view reason) {
    add_reason(s.reasons, reason);
    cx.content_full = true;
    if (!cx.names) {
      cx.stop_all = true;
      return Step::Quit;
    }
    return Step::Continue;
  };
  // The caps are tested before the file is counted, so the reason appears when one more file with
  // hits turns up, not when the cap is just reached.
  if (s.files >= cx.opt->max_files) return full("files");
  if (s.hits >= cx.opt->max_hits) return full("hits");
  if (f.per_file) add_reason(s.reasons, "perFile");
  s.files += 1;
  for (auto& line : f.lines) {
    // A file can be cut in the middle: with a cap of 1000 and 998 sent, a file of five lines sends
    // two and then reports "hits". It still counts as a file.
    if (s.hits >= cx.opt->max_hits) return full("hits");
    ContentHit hit{rel, root, std::move(line)};
    // False from the callback means it wants no more; that ends the search, and the hit is not
    // counted.
    if (!(*s.emit)(SearchEvent(std::move(hit)))) {
      s.gone = true;
      cx.stopped = true;
      return Step::Quit;
    }
    s.hits += 1;
  }
  return Step::Continue;
}

// The contents of one regular file (its descriptor open).
Step search_file(SearchContext& cx, int fd, std::uint64_t size, const std::string& rel, std::size_t root,
                 std::string& buf) {
  // A file that reports size 0 is neither read nor counted as searched.
  if (size == 0) return Step::Continue;
  if (size > cx.opt->max_file_size) {
    cx.large++;
    return Step::Continue;
  }
  // The buffer belongs to the thread and is reused from file to file, which saves an allocation
  // for most of them.
  buf.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  // A read may return less than asked or be interrupted by a signal, so it repeats until the size
  // is reached. A file that shrank ends early, and bytes added after the size was taken are not
  // read.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      cx.unreadable++;
      return Step::Continue;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view data(buf.data(), got);
  cx.searched++;
  // One zero byte anywhere marks the file as binary. Such a file counts as searched too.
  if (std::memchr(data.data(), 0, data.size())) {
    cx.binary++;
    return Step::Continue;
  }
  auto found = matching_lines(*cx.content, data, cx.opt->max_per_file);
  if (found.lines.empty()) return Step::Continue;
  FileLines f;
  f.per_file = found.more;
  f.lines.reserve(found.lines.size());
  for (auto& [line, no] : found.lines) f.lines.push_back(collect_line(*cx.content, line, no));
  return emit_file_hits(cx, rel, root, f);
}

// One folder waiting to be listed. `chain` holds the rules from above it; the folder's own ignore
// files are added when it is opened.
struct DirJob {
  std::string full;  // no trailing "/" (but "/" itself)
  std::string rel;   // "" for the root
  std::size_t depth = 0;
  IgnoreChain chain;
};

// Walks one root with a queue of folders that its threads both fill and drain. Folders join at the
// back and leave at the front, so shallow ones tend to come first.
class RootWalk {
 public:
  RootWalk(SearchContext& cx, const SearchRoot& root, std::size_t index) : cx_(cx), root_(root), index_(index) {}

  void run(std::string root_path, IgnoreChain chain) {
    queue_.push_back(DirJob{std::move(root_path), "", 0, std::move(chain)});
    // Set before a thread starts: a worker that finds the queue empty takes zero pending folders
    // for the end of the walk.
    pending_ = 1;
    const unsigned n = std::max(1u, cx_.opt->threads);
    std::vector<std::thread> threads;
    threads.reserve(n);
    // A machine out of threads walks with those it gave, or on this one.
    for (unsigned i = 0; i < n; ++i) {
      try {
        threads.emplace_back([this] { guarded_work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads.empty()) guarded_work();
    // After the joins no worker uses this object or the context, so both may go out of scope.
    for (auto& t : threads) t.join();
  }

 private:
  // A fault inside the walk ends this walk and the search, never the service.
  void guarded_work() {
    // An exception that leaves a thread's function would terminate the process, so both kinds of
    // catch turn it into a recorded fault.
    try {
      work();
    } catch (const std::exception& e) {
      quit_on(e.what());
    } catch (...) {
      quit_on("");
    }
  }

  // The thread that threw did not lower `pending_`, so the count can no longer reach zero; `quit_`
  // and the wake-up are what release the waiting threads.
  void quit_on(std::string what) {
    cx_.failed(std::move(what));
    std::lock_guard lk(mu_);
    quit_ = true;
    ready_.notify_all();
  }

  void work() {
    std::string buf;
    for (;;) {
      DirJob job;
      {
        std::unique_lock lk(mu_);
        // An empty queue alone is no reason to leave, because a folder still being listed by
        // another thread may add more.
        ready_.wait(lk, [&] { return !queue_.empty() || pending_ == 0 || quit_; });
        if (quit_ || queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so threads list folders side by side; subfolders come in through
      // push.
      const bool go_on = walk_dir(job, buf);
      std::lock_guard lk(mu_);
      if (!go_on) quit_ = true;
      // Lowered after the folder's children were pushed, so zero means the tree is done. A root
      // with two subfolders goes from 1 to 3, then to 2.
      if (--pending_ == 0 || quit_) ready_.notify_all();
    }
  }

  void push(DirJob job) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    ++pending_;
    ready_.notify_one();
  }

  bool quitting() {
    std::lock_guard lk(mu_);
    return quit_;
  }

  // Lists one folder and visits its entries; false: the walk of this root ends.
  bool walk_dir(const DirJob& job, std::string& buf) {
    // False ends the walk of the root, while a folder that cannot be opened is counted and returns
    // true so the rest goes on.
    if (cx_.should_stop()) return false;
    const auto& opt = *cx_.opt;
    // With O_NOFOLLOW the open fails if the path's last part is a symbolic link, so a folder
    // replaced by a link after it was listed is not entered.
    int dfd = ::open(job.full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      cx_.unreadable++;
      return true;
    }
    // On success the stream owns the descriptor, and closedir closes both. `dfd` stays usable
    // until then for the calls relative to this folder.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      cx_.unreadable++;
      return true;
    }
    // Closed however the listing ends: a visit may throw (the refusal is the
    // caller's code), and the walk thread then ends with the search.
    struct DirCloser {
      DIR* d;
      ~DirCloser() { ::closedir(d); }
    } closer{d};
    const IgnoreChain chain = opt.hidden ? IgnoreChain() : ignore_level(job.chain, job.full);
    // Keeps the root "/" from producing paths that begin with two slashes.
    const std::string prefix = job.full == "/" ? "/" : job.full + "/";
    std::uint64_t listed = 0;
    bool go_on = true;
    while (go_on) {
      // readdir returns null both at the end and on an error; clearing errno first is what tells
      // them apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) cx_.unreadable++;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++listed;
      go_on = visit(job, chain, prefix, name, e->d_type, dfd, buf);
    }
    // Includes the entries that the rules dropped, which lets search work out the number ignored
    // by subtraction.
    if (opt.count_ignored && !opt.hidden && job.depth < kMaxDepth) cx_.raw_entries += listed;
    // Another thread may have ended the walk while this folder was being listed.
    return go_on && !quitting();
  }

  // Runs one entry through the filters, then the name match, then queueing or reading. The order
  // decides which counter an entry lands in, and the first filter that applies settles it. False
  // ends the walk.
  bool visit(const DirJob& job, const IgnoreChain& chain, const std::string& prefix, std::string_view name,
             unsigned char type, int dfd, std::string& buf) {
    if (cx_.should_stop()) return false;
    const auto& opt = *cx_.opt;
    const std::string nm(name);
    // Some file systems give no type in the listing, so it is asked for here, without following a
    // link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, nm.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        cx_.unreadable++;
        return true;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    const bool is_dir = type == DT_DIR;
    // Entries dropped by the next test raise no counter of their own; they show up in the ignored
    // count that search derives.
    const std::string full = prefix + nm;
    // the hidden-entry and ignore-file rules
    if (!opt.hidden && (name.front() == '.' || ignored(chain, full, is_dir))) return true;
    // the walk filter
    if (name == ".git") {
      cx_.git++;
      return true;
    }
    if (name == "node_modules" && !opt.hidden) {
      cx_.excluded++;
      return true;
    }
    // Compared as plain strings, so the set has to spell its paths the way this walk builds them:
    // root path, "/", then the names.
    if (root_.left_out.contains(full)) {
      cx_.left_out++;
      return true;
    }
    // The callback may be empty. It is called from several walk threads without a lock, so it has
    // to cope with that.
    if ((*cx_.refuse) && (*cx_.refuse)(full)) {
      cx_.refused++;
      return true;
    }
    cx_.visited++;
    const std::size_t depth = job.depth + 1;
    const std::string rel = job.rel.empty() ? nm : job.rel + "/" + nm;
    // Such a folder can still be found by its name; its contents are not walked.
    const bool held_back = is_dir && root_.not_descended.contains(full);
    if (cx_.names)
      if (auto score = match_entry(*cx_.names, name, rel, depth)) cx_.top.offer(NameHit{rel, index_, *score, is_dir});
    if (held_back) return true;
    if (is_dir) {
      // The subfolder takes this folder's chain, so the rules found here hold further down.
      if (depth < kMaxDepth) push(DirJob{full, rel, depth, chain});
      return true;
    }
    // Symbolic links, devices and pipes end here: they can match by name but are not read.
    if (!cx_.content || type != DT_REG) return true;
    if (cx_.content_full) {
      if (!cx_.names) {
        cx_.stop_all = true;
        return false;
      }
      return true;
    }
    // O_NONBLOCK keeps the open from hanging if the entry has turned into a pipe since it was
    // listed; the fstat check below then turns it away.
    const int fd = ::openat(dfd, nm.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      cx_.unreadable++;
      return true;
    }
    struct stat st {};
    Step step = Step::Continue;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      cx_.unreadable++;
    else
      step = search_file(cx_, fd, static_cast<std::uint64_t>(st.st_size), rel, index_, buf);
    ::close(fd);
    return step == Step::Continue;
  }

  SearchContext& cx_;
  const SearchRoot& root_;
  std::size_t index_;
  // Guards `queue_`, `pending_` and `quit_`; the condition variable waits on it.
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<DirJob> queue_;
  // Folders queued plus folders being listed right now, so it can be above zero while the queue is
  // empty.
  std::size_t pending_ = 0;
  bool quit_ = false;
};

// Follows git's default places: the XDG folder if the variable is set and not empty, else
// ".config" in the home folder. The file itself need not exist.
std::optional<fs::path> global_ignore_file() {
  if (auto x = env::raw("XDG_CONFIG_HOME"); x && !x->empty()) return fs::path(*x) / "git" / "ignore";
  const auto home = paths::home_dir();
  if (home.empty()) return std::nullopt;
  return home / ".config" / "git" / "ignore";
}

}  // namespace

// The refusal and content callbacks run on the walk threads, the name callbacks on the calling
// thread after the walk. Query and folder faults are returned before a thread starts; the flag in
// the error is true just for a root that is not a folder.
Result<SearchStats, SearchError> search(const std::vector<SearchRoot>& roots, const SearchOptions& opt,
                                        const Refusal& refuse, const std::atomic<bool>& cancel, const Emit& emit) {
  if (text::trim(opt.q).empty()) return std::unexpected(SearchError{false, std::string(kEmptyQuery)});
  for (const auto& r : roots) {
    std::error_code ec;
    if (!fs::is_directory(r.path, ec))
      return std::unexpected(SearchError{true, "'" + r.path.string() + "' is not a folder"});
  }
  std::shared_ptr<const NameMatcher> names;
  std::shared_ptr<const ContentMatcher> content;
  if (opt.mode != SearchMode::Contents) {
    auto m = name_matcher(opt);
    if (!m) return std::unexpected(SearchError{false, m.error().message});
    names = *m;
  }
  if (opt.mode != SearchMode::Names) {
    auto m = content_matcher(opt);
    if (!m) return std::unexpected(SearchError{false, m.error().message});
    content = *m;
  }
  // Lives on this stack frame and is lent to the threads by reference, which holds because run
  // joins them before it returns.
  SearchContext cx;
  cx.names = names.get();
  cx.content = content.get();
  cx.opt = &opt;
  cx.start = Clock::now();
  cx.cancel = &cancel;
  cx.refuse = &refuse;
  cx.sink.emit = &emit;
  cx.top.limit = static_cast<std::size_t>(opt.max_names);
  const auto global = opt.hidden ? std::nullopt : global_ignore_file();
  bool all_finished = true;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // The roots share one clock, one set of caps and one name list, so an early root can use them
    // up for the later ones.
    if (cx.should_stop() || cx.stop_all) {
      all_finished = false;
      break;
    }
    std::string root_path = roots[i].path.string();
    while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
    IgnoreChain chain = opt.hidden ? IgnoreChain() : root_chain(roots[i].path, global);
    RootWalk walk(cx, roots[i], i);
    walk.run(std::move(root_path), std::move(chain));
    if (cx.stopped) {
      all_finished = false;
      break;
    }
    if (cx.stop_all) {
      all_finished = i + 1 == roots.size();
      break;
    }
  }
  {
    std::lock_guard lk(cx.fault_mu);
    // A fault outweighs the results: the caller gets an error even if content hits were already
    // sent.
    if (!cx.fault.empty()) return std::unexpected(SearchError{false, "the search stopped: " + cx.fault});
  }
  SearchStats st;
  bool names_truncated = false;
  // Held back until now because the best names are known only after the walk. A timeout still
  // delivers the names found so far; a cancel or a callback that gave up does not.
  if (names && !cx.sink.gone && !cancel.load()) {
    std::vector<NameHit> held;
    {
      std::lock_guard lk(cx.top.mu);
      held = std::move(cx.top.held);
      names_truncated = cx.top.truncated;
    }
    std::sort(held.begin(), held.end(), [](const NameHit& a, const NameHit& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.path < b.path;
    });
    for (auto& h : held) {
      if (!emit(SearchEvent(std::move(h)))) {
        cx.sink.gone = true;
        break;
      }
      st.names += 1;
    }
  }
  st.git = cx.git;
  st.excluded = cx.excluded;
  st.left_out = cx.left_out;
  st.refused = cx.refused;
  st.binary = cx.binary;
  st.large = cx.large;
  st.unreadable = cx.unreadable;
  // The number makes sense only for a finished walk, as a folder left halfway would have its
  // entries miscounted.
  if (all_finished && opt.count_ignored && !opt.hidden) {
    // With 10 entries listed, 6 visited and 1 in an excluded folder name, 3 were ignored. The
    // comparison below keeps the unsigned subtraction from wrapping.
    const std::uint64_t seen = cx.visited + cx.git + cx.left_out + cx.excluded + cx.refused;
    st.ignored = cx.raw_entries > seen ? cx.raw_entries - seen : 0;
  }
  st.truncated_by = cx.sink.reasons;
  if (cx.timed_out) add_reason(st.truncated_by, "time");
  if (names_truncated) add_reason(st.truncated_by, "names");
  st.files = cx.sink.files;
  st.searched = cx.searched;
  st.hits = cx.sink.hits;
  // A callback that gave up is reported like a cancel; a timeout is not, and appears among the
  // reasons as "time".
  st.cancelled = cancel.load() || cx.sink.gone;
  return st;
}

}  // namespace rez::rg_search

#include "term/search/search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "term/vt/rowtext.hpp"

namespace rez::search {

namespace {

constexpr std::size_t kWindow = 2048;
constexpr std::uint64_t kBudget = 64ull << 20;
constexpr std::int64_t kCompiledLimit = 1 << 20;
constexpr std::int64_t kCacheLimit = 8 << 20;

std::string last_line(const std::string& msg) {
  std::string line;
  std::size_t start = 0;
  bool any = false;
  for (;;) {
    std::size_t lf = msg.find('\n', start);
    std::string cur = msg.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!cur.empty() && cur.back() == '\r' && lf != std::string::npos) cur.pop_back();
    line = cur;
    any = true;
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  if (!any) return {};
  std::size_t a = line.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return {};
  std::size_t b = line.find_last_not_of(" \t\r\n\v\f");
  return line.substr(a, b - a + 1);
}

// The word characters of search patterns: letters, marks, decimal digits,
// letter numbers, connector punctuation and the joiners.
constexpr std::string_view kWordSet = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kSpaceSet = "\\t-\\r\\x20\\x{85}\\p{Z}";

// Copies a pattern, handing each escape outside \Q...\E to on_escape and
// each POSIX class "[:name:]" inside a bracket class to on_posix; either may
// write its own form and return true, or return false to keep the text as
// written. on_escape gets the escape letter, whether it stands in a bracket
// class, and the index of the letter (it may consume more characters).
template <class OnEscape, class OnPosix>
std::string rewrite_pattern(std::string_view p, OnEscape on_escape, OnPosix on_posix) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[++i];
      if (e == 'Q') {
        std::size_t end = p.find("\\E", i + 1);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i - 1, stop - (i - 1)));
        i = stop - 1;
      } else if (!on_escape(out, e, in_class, i)) {
        out += c;
        out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          if (!on_posix(out, p.substr(i + 2, end - (i + 2)))) out.append(p.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    out += c;
    if (c == '[') {
      in_class = true;
      // A "]" first in the class (after an optional "^") is a literal.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
    }
  }
  return out;
}

// RE2's Perl classes \d, \s and \w (and their negations) are ASCII only;
// search patterns get the Unicode ones: decimal digits, White_Space and the
// word characters above. Inside a bracket class only the positive ones are
// widened (a negated class cannot be added to a bracket class). \Q...\E and
// POSIX classes are left as written.
std::string unicode_classes(std::string_view p) {
  return rewrite_pattern(
      p,
      [](std::string& out, char e, bool in_class, std::size_t&) {
        if (e == 'd') {
          out += "\\p{Nd}";
        } else if (e == 'D') {
          out += "\\P{Nd}";
        } else if (e == 'w' || e == 's') {
          std::string_view set = e == 'w' ? kWordSet : kSpaceSet;
          if (in_class) {
            out += set;
          } else {
            out += '[';
            out += set;
            out += ']';
          }
        } else if ((e == 'W' || e == 'S') && !in_class) {
          out += "[^";
          out += e == 'W' ? kWordSet : kSpaceSet;
          out += ']';
        } else {
          return false;
        }
        return true;
      },
      [](std::string&, std::string_view) { return false; });
}

// RE2's POSIX classes are ASCII; with Unicode properties on, PCRE2's are not,
// so they are written out as ASCII ranges.
struct PosixClass {
  std::string_view name;
  std::vector<std::pair<int, int>> ranges;
};

const std::vector<PosixClass>& posix_classes() {
  static const std::vector<PosixClass> k = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0x00, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  return k;
}

void append_ranges(std::string& out, const std::vector<std::pair<int, int>>& ranges) {
  char buf[32];
  for (auto [a, b] : ranges) {
    std::snprintf(buf, sizeof buf, a == b ? "\\x{%X}" : "\\x{%X}-\\x{%X}", a, b);
    out += buf;
  }
}

// A POSIX class name ("alpha", "^alpha") as ASCII ranges; false for a name
// that is no POSIX class.
bool append_posix(std::string& out, std::string_view name) {
  bool negated = name.starts_with('^');
  if (negated) name.remove_prefix(1);
  const PosixClass* found = nullptr;
  for (auto& pc : posix_classes())
    if (pc.name == name) found = &pc;
  if (!found) return false;
  if (!negated) {
    append_ranges(out, found->ranges);
    return true;
  }
  std::vector<std::pair<int, int>> rest;
  int from = 0;
  for (auto [a, b] : found->ranges) {
    if (a > from) rest.emplace_back(from, a - 1);
    from = b + 1;
  }
  rest.emplace_back(from, 0x10FFFF);
  append_ranges(out, rest);
  return true;
}

// A pattern RE2 accepted, rewritten for PCRE2 where the two read the same
// text differently. Returns none when the pattern has no word boundary, in
// which case RE2 does the matching.
std::optional<std::string> pcre2_form(std::string_view p) {
  const std::string w(kWordSet);
  const std::string wb = "(?:(?<=[" + w + "])(?![" + w + "])|(?<![" + w + "])(?=[" + w + "]))";
  const std::string nwb = "(?:(?<=[" + w + "])(?=[" + w + "])|(?<![" + w + "])(?![" + w + "]))";
  bool any_boundary = false;
  std::string out = rewrite_pattern(
      p,
      [&](std::string& o, char e, bool in_class, std::size_t& i) {
        if ((e == 'b' || e == 'B') && !in_class) {
          o += e == 'b' ? wb : nwb;
          any_boundary = true;
        } else if (e == 'v') {
          o += "\\x{B}";  // a vertical tab in RE2, a class in PCRE2
        } else if (e >= '0' && e <= '7') {
          // RE2's octal escapes; PCRE2 would read some as back-references.
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '7'; ++k)
            v = v * 8 + (p[++i] - '0');
          char buf[32];
          std::snprintf(buf, sizeof buf, "\\x{%X}", v);
          o += buf;
        } else {
          return false;
        }
        return true;
      },
      append_posix);
  if (!any_boundary) return std::nullopt;
  return out;
}

// Effort limits of one PCRE2 match call, so that no single line can hold the
// search for long; reaching one ends the search as cut short.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 16 * 1024;

enum class Step : std::uint8_t { Found, None, Stopped };

// One compiled pattern: RE2, or PCRE2 for patterns with word boundaries.
class Matcher {
 public:
  Matcher() = default;
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher() {
    if (md_) pcre2_match_data_free(md_);
    if (mctx_) pcre2_match_context_free(mctx_);
    if (code_) pcre2_code_free(code_);
  }

  // Empty on success, else the engine's message.
  std::optional<std::string> build_pcre2(const std::string& pattern, bool case_sensitive) {
    std::uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                         PCRE2_NEVER_BACKSLASH_C;
    if (!case_sensitive) opts |= PCRE2_CASELESS;
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &at, nullptr);
    if (!code_) {
      PCRE2_UCHAR msg[256];
      int n = pcre2_get_error_message(err, msg, sizeof msg);
      return n < 0 ? std::string("unknown error") : std::string(reinterpret_cast<char*>(msg), std::size_t(n));
    }
    mctx_ = pcre2_match_context_create(nullptr);
    md_ = pcre2_match_data_create(1, nullptr);
    if (!mctx_ || !md_) return std::string("out of memory");
    pcre2_set_match_limit(mctx_, kMatchLimit);
    pcre2_set_depth_limit(mctx_, kDepthLimit);
    pcre2_set_heap_limit(mctx_, kHeapLimitKiB);
    return std::nullopt;
  }

  void use_re2(std::unique_ptr<RE2> re) { re_ = std::move(re); }

  Step next(const std::string& text, std::size_t pos, std::size_t& ms, std::size_t& me) {
    if (re_) {
      re2::StringPiece m;
      if (!re_->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) return Step::None;
      ms = std::size_t(m.data() - text.data());
      me = ms + m.size();
      return Step::Found;
    }
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md_, mctx_);
    if (rc == PCRE2_ERROR_NOMATCH) return Step::None;
    if (rc < 0) return Step::Stopped;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    ms = ov[0];
    me = ov[1];
    // \K could put the start after the end; keep the pair ordered.
    if (me < ms) me = ms;
    return Step::Found;
  }

 private:
  std::unique_ptr<RE2> re_;
  pcre2_code* code_ = nullptr;
  pcre2_match_context* mctx_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

bool boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t chars_between(std::string_view s, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::pair<std::string, bool> window(std::string_view text, std::size_t s, std::size_t m) {
  std::size_t L = text.size();
  if (L <= kWindow) return {std::string(text), false};
  std::size_t half = m > kWindow ? 0 : (kWindow - m) / 2;
  std::size_t start = s > half ? s - half : 0;
  if (start > L - kWindow) start = L - kWindow;
  std::size_t end = start + kWindow;
  while (start < end && !boundary(text, start)) ++start;
  while (end > start && !boundary(text, end)) --end;
  return {std::string(text.substr(start, end - start)), true};
}

Result<ScrollbackResult, ScrollbackError> search(const vt::Terminal& t, const ScrollbackQuery& q) {
  using Err = ScrollbackError;
  if (q.q.empty()) return std::unexpected(Err{Err::Kind::EmptyQuery, "nothing to search for"});
  RE2::Options opts;
  opts.set_case_sensitive(q.case_sensitive);
  opts.set_log_errors(false);
  opts.set_max_mem(kCompiledLimit + kCacheLimit);
  std::string pattern = q.regex ? unicode_classes(q.q) : RE2::QuoteMeta(q.q);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    return std::unexpected(Err{Err::Kind::InvalidPattern, "not a valid pattern: " + last_line(re->error())});
  }
  // RE2 counts its program in instructions of 8 bytes each.
  if (std::int64_t(re->ProgramSize()) * 8 > kCompiledLimit) {
    return std::unexpected(Err{Err::Kind::InvalidPattern,
                               "not a valid pattern: compiled pattern exceeds the size limit of 1048576 bytes"});
  }
  // RE2's \b and \B know only ASCII words; a pattern with either is matched
  // by PCRE2 with Unicode word boundaries, RE2 having checked it first.
  Matcher matcher;
  std::optional<std::string> wide = q.regex ? pcre2_form(pattern) : std::nullopt;
  if (wide) {
    if (auto err = matcher.build_pcre2(*wide, q.case_sensitive)) {
      return std::unexpected(Err{Err::Kind::InvalidPattern, "not a valid pattern: " + last_line(*err)});
    }
  } else {
    matcher.use_re2(std::move(re));
  }
  std::uint64_t limit = std::clamp<std::uint64_t>(q.limit, 1, 1000);
  std::uint64_t context = std::min<std::uint64_t>(q.context, 20);

  // Gather the rows: the main screen's newest history rows, then the screen shown.
  const vt::Screen& main = t.main_screen();
  std::uint64_t h = main.history();
  std::uint64_t n = q.scrollback ? std::min(*q.scrollback, h) : h;
  std::vector<vt::ScrollbackRow> rows;
  rows.reserve(n + std::uint64_t(t.rows()));
  for (std::uint64_t k = 0; k < n; ++k)
    rows.push_back(vt::row_text_mapped(main.line(-long(n) + long(k)), std::uint16_t(main.cols())));
  const vt::Screen& shown = t.active();
  for (int y = 0; y < shown.rows(); ++y) rows.push_back(vt::row_text_mapped(shown.line(y), std::uint16_t(shown.cols())));
  const std::uint64_t history_count = n;

  ScrollbackResult result;
  result.rows_searched = rows.size();

  // Logical lines as [first, last] row ranges.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    while (j + 1 < rows.size() && rows[j].wrapped) ++j;
    lines.emplace_back(i, j);
    i = j + 1;
  }
  std::uint64_t budget = 0;
  std::string joined;
  std::vector<std::size_t> starts;
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    auto [first, last] = q.order == Order::Newest ? lines[lines.size() - 1 - li] : lines[li];
    joined.clear();
    starts.clear();
    for (std::size_t r = first; r <= last; ++r) {
      starts.push_back(joined.size());
      joined += rows[r].text;
    }
    if (budget + joined.size() > kBudget) {
      result.truncated = true;
      return result;
    }
    budget += joined.size();

    matches.clear();
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= joined.size()) {
      std::size_t ms = 0, me = 0;
      Step step = matcher.next(joined, pos, ms, me);
      if (step == Step::None) break;
      if (step == Step::Stopped) {
        // The line took more effort than one line may: stop here, as when
        // the byte budget runs out.
        result.truncated = true;
        return result;
      }
      // An empty match right where the previous match ended is not a new one.
      if (me != ms || ms != last_end) matches.emplace_back(ms, me - ms);
      last_end = me;
      if (me == ms) {
        // Step over one character after an empty match.
        std::size_t next = me + 1;
        while (next < joined.size() && !boundary(joined, next)) ++next;
        pos = next;
      } else {
        pos = me;
      }
    }
    if (q.order == Order::Newest) std::reverse(matches.begin(), matches.end());
    for (auto [ms, ml] : matches) {
      if (result.hits.size() >= limit) {
        result.truncated = true;
        return result;
      }
      std::size_t k = std::size_t(std::upper_bound(starts.begin(), starts.end(), ms) - starts.begin()) - 1;
      std::size_t row = first + k;
      ScrollbackHit hit;
      hit.row = row;
      hit.from_bottom = result.rows_searched - 1 - row;
      hit.in_history = row < history_count;
      std::size_t chars = chars_between(joined, starts[k], ms);
      const auto& cols = rows[row].columns;
      hit.col = chars < cols.size() ? cols[chars] : 0;
      std::tie(hit.line, hit.line_truncated) = window(joined, ms, ml);
      hit.matched = window(std::string_view(joined).substr(ms, ml), 0, ml).first;
      for (std::size_t b = row >= context ? row - context : 0; b < row; ++b) hit.before.push_back(rows[b].text);
      for (std::size_t a = row + 1; a <= row + context && a < rows.size(); ++a) hit.after.push_back(rows[a].text);
      result.hits.push_back(std::move(hit));
    }
  }
  return result;
}

json::Value to_json(const ScrollbackHit& h) {
  json::Object o;
  o.push_back("row", h.row);
  o.push_back("fromBottom", h.from_bottom);
  o.push_back("col", h.col);
  o.push_back("inHistory", h.in_history);
  o.push_back("matched", h.matched);
  o.push_back("line", h.line);
  if (h.line_truncated) o.push_back("lineTruncated", true);
  json::Array before, after;
  for (auto& b : h.before) before.emplace_back(b);
  for (auto& a : h.after) after.emplace_back(a);
  o.push_back("before", std::move(before));
  o.push_back("after", std::move(after));
  return o;
}

json::Object to_json(const ScrollbackResult& r) {
  json::Array hits;
  for (auto& h : r.hits) hits.push_back(to_json(h));
  json::Object o;
  o.push_back("hits", std::move(hits));
  o.push_back("truncated", r.truncated);
  o.push_back("rowsSearched", r.rows_searched);
  return o;
}

}  // namespace rez::search

#include "term/search/search.hpp"

#include <re2/re2.h>

#include <algorithm>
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

// RE2's Perl classes \d, \s and \w (and their negations) are ASCII only;
// search patterns get the Unicode ones: decimal digits, White_Space and
// letters, marks, digits, connector punctuation and the joiners. Inside a
// bracket class only the positive ones are widened (a negated class cannot be
// added to a bracket class). \Q...\E and POSIX classes are left as written.
std::string unicode_classes(std::string_view p) {
  static constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";
  static constexpr std::string_view kSpace = "\\t-\\r\\x20\\x{85}\\p{Z}";
  std::string out;
  out.reserve(p.size() + 16);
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
      } else if (e == 'd') {
        out += "\\p{Nd}";
      } else if (e == 'D') {
        out += "\\P{Nd}";
      } else if (e == 'w' || e == 's') {
        std::string_view set = e == 'w' ? kWord : kSpace;
        if (in_class) out += set;
        else { out += '['; out += set; out += ']'; }
      } else if ((e == 'W' || e == 'S') && !in_class) {
        out += "[^";
        out += e == 'W' ? kWord : kSpace;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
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
    re2::StringPiece text(joined);
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= joined.size()) {
      re2::StringPiece m;
      if (!re->Match(text, pos, joined.size(), RE2::UNANCHORED, &m, 1)) break;
      std::size_t ms = std::size_t(m.data() - joined.data());
      std::size_t me = ms + m.size();
      // An empty match right where the previous match ended is not a new one.
      if (me != ms || ms != last_end) matches.emplace_back(ms, m.size());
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

// The ranked-boundary splitter.
#include "zid/chunk/splitter.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <optional>

#include "base/text/text.hpp"
#include "zid/tree/grammar.hpp"

namespace rez::chunk {

namespace {

constexpr std::uint32_t kNoBoundary = UINT32_MAX;

// The text's boundaries by byte offset (the smallest rank wins: rank 0 is
// the largest unit) and what the splitter needs to measure a piece in O(1).
class Boundaries {
 public:
  explicit Boundaries(std::string_view t) : t_(t) {
    const std::size_t n = t.size();
    // One allocation holds the five tables, each filled below before it is
    // read (a text is cut once per document or file: the tables are its
    // main cost).
    tables_ = std::make_unique_for_overwrite<std::uint32_t[]>(5 * (n + 1));
    rank_ = tables_.get();
    chars_ = rank_ + (n + 1);
    next_nonws_ = chars_ + (n + 1);
    prev_nonws_end_ = next_nonws_ + (n + 1);
    next_nl_ = prev_nonws_end_ + (n + 1);
    std::fill(rank_, rank_ + n + 1, kNoBoundary);
    // Per byte: 1 where a character starts, 2 more where it is white space.
    char_start_ = std::make_unique_for_overwrite<std::uint8_t[]>(n + 1);
    // Local pointers: a store through the byte table could otherwise alias
    // the members and make every step load them again.
    std::uint8_t* const starts = char_start_.get();
    std::uint32_t* const chars = chars_;
    std::uint32_t* const prev = prev_nonws_end_;
    std::uint32_t* const next = next_nonws_;
    std::uint32_t* const nl = next_nl_;
    const char* const bytes = t.data();
    starts[n] = 0;
    prev[0] = 0;
    const auto& ascii_ws = ascii_whitespace();
    std::uint32_t count = 0;
    std::uint32_t last_nonws_end = 0;
    for (std::size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c < 0x80) {
        const bool ws = ascii_ws[c];
        starts[i] = static_cast<std::uint8_t>(1u | (static_cast<unsigned>(ws) << 1));
        chars[i] = count++;
        last_nonws_end = ws ? last_nonws_end : static_cast<std::uint32_t>(i + 1);
        prev[i + 1] = last_nonws_end;
        ++i;
        continue;
      }
      auto d = text::decode_step(t.substr(i));
      const bool ws = d.valid && text::is_whitespace(d.cp);
      starts[i] = static_cast<std::uint8_t>(ws ? 3 : 1);
      const std::size_t end = std::min(i + std::max<std::size_t>(d.len, 1), n);
      for (std::size_t k = i + 1; k < end; ++k) starts[k] = 0;
      for (std::size_t k = i; k < end; ++k) chars[k] = count;
      ++count;
      if (!ws) last_nonws_end = static_cast<std::uint32_t>(end);
      for (std::size_t k = i + 1; k <= end; ++k) prev[k] = last_nonws_end;
      i = end;
    }
    chars[n] = count;
    // Backwards, the nearest start of a non-blank character and of a line
    // break at or after each byte, carried in registers.
    auto next_start = static_cast<std::uint32_t>(n), next_break = static_cast<std::uint32_t>(n);
    next[n] = next_start;
    nl[n] = next_break;
    for (std::size_t i = n; i-- > 0;) {
      if (starts[i] == 1) next_start = static_cast<std::uint32_t>(i);
      if (bytes[i] == '\n') next_break = static_cast<std::uint32_t>(i);
      next[i] = next_start;
      nl[i] = next_break;
    }
  }

  void mark(std::size_t at, std::uint32_t rank) {
    if (at <= t_.size() && rank < rank_[at]) rank_[at] = rank;
  }
  std::uint32_t rank(std::size_t at) const { return rank_[at]; }
  bool char_start(std::size_t at) const { return at < t_.size() && char_start_[at] != 0; }

  // The trimmed piece [c, b): its start and end, empty when only white space.
  std::pair<std::size_t, std::size_t> trimmed(std::size_t c, std::size_t b, bool keep_indent) const {
    std::size_t e = prev_nonws_end_[b];
    std::size_t s = next_nonws_[c];
    if (s >= e) return {c, c};
    if (keep_indent && next_nl_[s] < e) {
      // Several lines: the first keeps its indentation.
      while (s > c && (t_[s - 1] == ' ' || t_[s - 1] == '\t')) --s;
    }
    return {s, e};
  }
  std::size_t chars(std::size_t s, std::size_t e) const { return chars_[e] - chars_[s]; }
  // Whether every piece from c ending at or after `at` holds more than
  // `capacity` characters: the shortest of them, trimmed at both ends,
  // already does.
  bool past(std::size_t c, std::size_t at, std::size_t capacity) const {
    const std::size_t s = next_nonws_[c], e = prev_nonws_end_[at];
    return e > s && chars(s, e) > capacity;
  }

 private:
  std::string_view t_;
  // White space among the ASCII characters, as text::is_whitespace says.
  static const std::array<bool, 128>& ascii_whitespace() {
    static const std::array<bool, 128> table = [] {
      std::array<bool, 128> t{};
      for (std::uint32_t c = 0; c < 128; ++c) t[c] = text::is_whitespace(c);
      return t;
    }();
    return table;
  }

  std::unique_ptr<std::uint32_t[]> tables_;
  std::uint32_t* rank_;
  std::uint32_t* chars_;
  std::uint32_t* next_nonws_;
  std::uint32_t* prev_nonws_end_;
  std::uint32_t* next_nl_;
  std::unique_ptr<std::uint8_t[]> char_start_;
};

// Runs of line breaks from rank `base` on (longer runs rank higher); the
// rank after the last of them, where sentences begin.
std::uint32_t splitter_mark_line_runs(Boundaries& b, std::string_view t, std::uint32_t base) {
  struct Run {
    std::size_t start, end, breaks;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '\n' && t[i] != '\r') {
      ++i;
      continue;
    }
    std::size_t s = i, breaks = 0;
    while (i < t.size() && (t[i] == '\n' || t[i] == '\r')) {
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      ++i;
      ++breaks;
    }
    runs.push_back({s, i, breaks});
  }
  std::vector<std::size_t> lengths;
  lengths.reserve(runs.size());
  for (const auto& r : runs) lengths.push_back(r.breaks);
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  // A run's rank: where its length stands among the lengths, longest first.
  auto rank_of = [&](std::size_t breaks) {
    const auto at = std::lower_bound(lengths.begin(), lengths.end(), breaks, std::greater<>());
    return base + static_cast<std::uint32_t>(at - lengths.begin());
  };
  for (const auto& r : runs) {
    const std::uint32_t rank = rank_of(r.breaks);
    b.mark(r.start, rank);
    b.mark(r.end, rank);
  }
  return base + static_cast<std::uint32_t>(lengths.size());
}

// Sentences, words, graphemes and characters from rank `after` on.
void splitter_mark_fine_levels(Boundaries& b, std::string_view t, std::uint32_t after) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, t.data(), static_cast<std::int64_t>(t.size()), &status);
  if (U_SUCCESS(status)) {
    struct Kind {
      icu::BreakIterator* (*make)(const icu::Locale&, UErrorCode&);
      std::uint32_t rank;
    } kinds[] = {{&icu::BreakIterator::createSentenceInstance, after},
                 {&icu::BreakIterator::createWordInstance, after + 1},
                 {&icu::BreakIterator::createCharacterInstance, after + 2}};
    for (const auto& k : kinds) {
      UErrorCode st = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> it(k.make(icu::Locale::getRoot(), st));
      if (U_FAILURE(st) || !it) continue;
      it->setText(ut, st);
      if (U_FAILURE(st)) continue;
      for (std::int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) {
        b.mark(static_cast<std::size_t>(p), k.rank);
      }
    }
  }
  utext_close(ut);
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || b.char_start(i)) b.mark(i, after + 3);
  }
}

// Cuts at the boundaries: from the cursor, the smallest rank with a
// boundary whose piece fits, and the last fitting boundary of that rank.
// The finest levels (sentences and below) are found only when a step finds
// no coarser boundary that fits: a finer boundary never wins over a
// fitting coarser one, and whether a boundary's piece fits does not depend
// on the others, so the cuts are those of marking every level first.
std::vector<Piece> splitter_cut(std::string_view t, Boundaries& b, std::size_t capacity, bool keep_indent,
                                std::uint32_t fine_rank) {
  std::vector<Piece> out;
  if (capacity == 0) capacity = 1;
  const std::size_t n = t.size();
  std::size_t c = 0;
  bool fine = false;
  while (c < n) {
    std::uint32_t best_rank = kNoBoundary;
    std::size_t best_end = 0;
    bool any = false;
    for (std::size_t at = c + 1; at <= n; ++at) {
      // A piece within [c, at) holds at most at - c characters (one byte
      // each at the most): until that passes the capacity, every piece fits.
      const bool may_overflow = at - c > capacity;
      std::uint32_t r = b.rank(at);
      if (r == kNoBoundary) {
        // Past the capacity already: no boundary further on fits either
        // (without this a text with few coarse boundaries is read to its end
        // at every step).
        if (may_overflow && b.past(c, at, capacity)) {
          any = true;
          break;
        }
        continue;
      }
      auto [s, e] = b.trimmed(c, at, keep_indent);
      if (s == e) continue;
      any = true;
      if (may_overflow && b.chars(s, e) > capacity) break;
      if (r <= best_rank) {
        best_rank = r;
        best_end = at;
      }
    }
    if (!any) break;  // only white space is left
    if (best_rank == kNoBoundary && !fine) {
      splitter_mark_fine_levels(b, t, fine_rank);
      fine = true;
      continue;
    }
    if (best_rank == kNoBoundary) {
      // Not even one character fits the piece's trim: take one character.
      best_end = c + 1;
      while (best_end < n && !b.char_start(best_end)) ++best_end;
    }
    auto [s, e] = b.trimmed(c, best_end, keep_indent);
    if (s < e) out.push_back(Piece{s, t.substr(s, e - s)});
    c = best_end;
  }
  return out;
}

// Markdown's structure: headings of level h at rank h - 1, the starts of
// blocks (after blank lines, fences, list items) at rank 6.
void splitter_mark_markdown(Boundaries& b, std::string_view t) {
  bool fence = false, after_blank = true;
  for (std::size_t at = 0; at < t.size();) {
    std::size_t nl = t.find('\n', at);
    std::size_t next = nl == std::string_view::npos ? t.size() : nl + 1;
    std::string_view line = text::trim_start(t.substr(at, next - at));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      if (!fence) b.mark(at, 6);
      else b.mark(next, 6);
      fence = !fence;
      after_blank = false;
    } else if (!fence) {
      std::size_t h = 0;
      while (h < line.size() && line[h] == '#') ++h;
      bool heading = h >= 1 && h <= 6 && h < line.size() && (line[h] == ' ' || line[h] == '\t');
      bool blank = line.empty();
      bool item = line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ");
      if (!item) {
        std::size_t d = 0;
        while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
        item = d > 0 && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') && line[d + 1] == ' ';
      }
      if (heading) b.mark(at, static_cast<std::uint32_t>(h - 1));
      if (heading || item || (!blank && after_blank)) b.mark(at, 6);
      if (heading) b.mark(next, 6);
      after_blank = blank;
    }
    at = next;
  }
}

// A text that fits whole is one piece (its end is a boundary of every
// rank): none of the boundaries need be found.
std::optional<std::vector<Piece>> splitter_whole(std::string_view t, std::size_t capacity, bool keep_indent) {
  std::size_t s = 0, e = t.size();
  while (s < e) {
    auto d = text::decode_step(t.substr(s));
    if (!d.valid || !text::is_whitespace(d.cp)) break;
    s += d.len;
  }
  std::string_view rest = text::trim_end(t.substr(s));
  e = s + rest.size();
  if (s >= e) return std::vector<Piece>{};
  if (keep_indent && rest.find('\n') != std::string_view::npos) {
    while (s > 0 && (t[s - 1] == ' ' || t[s - 1] == '\t')) --s;
  }
  if (text::char_count(t.substr(s, e - s)) > std::max<std::size_t>(capacity, 1)) return std::nullopt;
  return std::vector<Piece>{Piece{s, t.substr(s, e - s)}};
}

}  // namespace

std::vector<Piece> split_text(std::string_view text, std::size_t capacity) {
  if (auto whole = splitter_whole(text, capacity, false)) return *whole;
  Boundaries b(text);
  b.mark(text.size(), 0);
  const std::uint32_t fine = splitter_mark_line_runs(b, text, 0);
  return splitter_cut(text, b, capacity, false, fine);
}

std::vector<Piece> split_markdown(std::string_view text, std::size_t capacity) {
  if (auto whole = splitter_whole(text, capacity, true)) return *whole;
  Boundaries b(text);
  b.mark(text.size(), 0);
  splitter_mark_markdown(b, text);
  const std::uint32_t fine = splitter_mark_line_runs(b, text, 7);
  return splitter_cut(text, b, capacity, true, fine);
}

std::vector<Piece> split_code(const tree::SourceTree& tree, std::size_t capacity) {
  const std::string_view text = tree.source();
  if (auto whole = splitter_whole(text, capacity, true)) return *whole;
  Boundaries b(text);
  b.mark(text.size(), 0);
  std::uint32_t deepest = 0;
  {
    // Every node's start and end at the rank of its depth (the root's
    // children are depth 1, rank 0).
    TSTreeCursor cur = ts_tree_cursor_new(ts_tree_root_node(tree.syntax()));
    std::uint32_t depth = 0;
    for (;;) {
      if (ts_tree_cursor_goto_first_child(&cur)) {
        ++depth;
      } else {
        while (!ts_tree_cursor_goto_next_sibling(&cur)) {
          if (!ts_tree_cursor_goto_parent(&cur)) {
            depth = 0;
            break;
          }
          --depth;
        }
        if (depth == 0) break;
      }
      TSNode node = ts_tree_cursor_current_node(&cur);
      b.mark(ts_node_start_byte(node), depth - 1);
      b.mark(ts_node_end_byte(node), depth - 1);
      deepest = std::max(deepest, depth);
    }
    ts_tree_cursor_delete(&cur);
  }
  const std::uint32_t fine = splitter_mark_line_runs(b, text, deepest);
  return splitter_cut(text, b, capacity, true, fine);
}

}  // namespace rez::chunk

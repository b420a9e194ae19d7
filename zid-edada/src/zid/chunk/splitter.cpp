// The ranked-boundary splitter.
#include "zid/chunk/splitter.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <map>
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
  explicit Boundaries(std::string_view t) : t_(t), rank_(t.size() + 1, kNoBoundary) {
    const std::size_t n = t.size();
    chars_.assign(n + 1, 0);
    next_nonws_.assign(n + 1, n);
    prev_nonws_end_.assign(n + 1, 0);
    next_nl_.assign(n + 1, n);
    std::vector<bool> start(n + 1, false), ws(n + 1, false);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n;) {
      auto d = text::decode_step(t.substr(i));
      start[i] = true;
      ws[i] = d.valid && text::is_whitespace(d.cp);
      for (std::size_t k = 0; k < d.len; ++k) chars_[i + k] = static_cast<std::uint32_t>(count);
      ++count;
      std::size_t end = i + d.len;
      if (!ws[i]) last_nonws_end_ = end;
      for (std::size_t k = i + 1; k <= end && k <= n; ++k) prev_nonws_end_[k] = static_cast<std::uint32_t>(last_nonws_end_);
      i = end;
    }
    chars_[n] = static_cast<std::uint32_t>(count);
    for (std::size_t i = n; i-- > 0;) {
      next_nonws_[i] = start[i] && !ws[i] ? i : next_nonws_[i + 1];
      next_nl_[i] = t[i] == '\n' ? i : next_nl_[i + 1];
    }
    char_start_ = std::move(start);
  }

  void mark(std::size_t at, std::uint32_t rank) {
    if (at <= t_.size() && rank < rank_[at]) rank_[at] = rank;
  }
  std::uint32_t rank(std::size_t at) const { return rank_[at]; }
  bool char_start(std::size_t at) const { return at < t_.size() && char_start_[at]; }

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

 private:
  std::string_view t_;
  std::vector<std::uint32_t> rank_;
  std::vector<std::uint32_t> chars_;
  std::vector<std::size_t> next_nonws_;
  std::vector<std::uint32_t> prev_nonws_end_;
  std::vector<std::size_t> next_nl_;
  std::vector<bool> char_start_;
  std::size_t last_nonws_end_ = 0;
};

// Runs of line breaks (longer runs rank higher), then sentences, words,
// graphemes and characters, from rank `base` on.
void splitter_mark_text_levels(Boundaries& b, std::string_view t, std::uint32_t base) {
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
  for (const auto& r : runs) lengths.push_back(r.breaks);
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  std::map<std::size_t, std::uint32_t> rank_of;
  for (std::size_t i = 0; i < lengths.size(); ++i) rank_of[lengths[i]] = base + static_cast<std::uint32_t>(i);
  for (const auto& r : runs) {
    b.mark(r.start, rank_of[r.breaks]);
    b.mark(r.end, rank_of[r.breaks]);
  }
  const std::uint32_t after = base + static_cast<std::uint32_t>(lengths.size());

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
std::vector<Piece> splitter_cut(std::string_view t, const Boundaries& b, std::size_t capacity, bool keep_indent) {
  std::vector<Piece> out;
  if (capacity == 0) capacity = 1;
  const std::size_t n = t.size();
  std::size_t c = 0;
  while (c < n) {
    std::uint32_t best_rank = kNoBoundary;
    std::size_t best_end = 0;
    bool any = false;
    for (std::size_t at = c + 1; at <= n; ++at) {
      std::uint32_t r = b.rank(at);
      if (r == kNoBoundary) continue;
      auto [s, e] = b.trimmed(c, at, keep_indent);
      if (s == e) continue;
      any = true;
      if (b.chars(s, e) > capacity) break;
      if (r <= best_rank) {
        best_rank = r;
        best_end = at;
      }
    }
    if (!any) break;  // only white space is left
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
  splitter_mark_text_levels(b, text, 0);
  return splitter_cut(text, b, capacity, false);
}

std::vector<Piece> split_markdown(std::string_view text, std::size_t capacity) {
  if (auto whole = splitter_whole(text, capacity, true)) return *whole;
  Boundaries b(text);
  b.mark(text.size(), 0);
  splitter_mark_markdown(b, text);
  splitter_mark_text_levels(b, text, 7);
  return splitter_cut(text, b, capacity, true);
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
  splitter_mark_text_levels(b, text, deepest);
  return splitter_cut(text, b, capacity, true);
}

}  // namespace rez::chunk

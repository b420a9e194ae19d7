/*
 * Turns text into search tokens, builds query strings from it, and ranks documents with BM25. One
 * scanner, each_token, serves both the index and the queries, so a query term meets the same
 * spelling that was indexed. It finds words, splits them at underscores and case changes, and
 * lowers the pieces. Bm25Index numbers the terms of each segment, lays out their postings, and can
 * search several immutable segments as one collection. The remaining functions judge which words
 * of a question look like code and format the words for different query syntaxes.
 */
#include "zid/lexical/lexical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <unicode/uchar.h>

#include "base/text/text.hpp"

namespace rez::lexical {

namespace {

bool word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

// What each byte is to the word scan: ASCII letters, digits and '_' are
// the only ASCII word characters; a byte from 0x80 on starts a longer
// character, decoded to be judged.
enum : unsigned char { kGap, kPlain, kUpper, kUnderscore, kDigit, kLong };
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c >= 0x80               ? kLong
           : c == '_'              ? kUnderscore
           : c >= 'A' && c <= 'Z'  ? kUpper
           : c >= '0' && c <= '9'  ? kDigit
           : (c >= 'a' && c <= 'z') ? kPlain
                                    : kGap;
  return t;
}();

// The letter classes the camelCase rules look at: Unicode Uppercase,
// Lowercase and Alphabetic; digits are ASCII digits only.
struct CamelClass {
  bool upper = false, lower = false, letter = false, digit = false;
};
// ASCII is decided by range tests alone; other characters need the Unicode property tables. A
// digit outside ASCII never counts as a digit here, so it starts no new piece.
CamelClass camel_class(char32_t c) {
  if (c < 0x80) {
    const bool up = c >= 'A' && c <= 'Z', low = c >= 'a' && c <= 'z';
    return {up, low, up || low, c >= '0' && c <= '9'};
  }
  return {u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0,
          u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0, text::is_alphabetic(c), false};
}

// The byte ranges of the camelCase pieces of s, when there are at least
// two; none otherwise.
void camel_ranges(std::string_view s, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  out.clear();
  struct At {
    std::size_t at;
    CamelClass k;
  };
  std::vector<At> cps;
  // A character takes at least one byte, so the byte count is room enough.
  cps.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const auto d = text::decode_step(s.substr(at));
    cps.push_back(At{at, camel_class(d.cp)});
    // Moves on by at least one byte, so a decode that reports no length cannot stall the loop.
    at += d.len ? d.len : 1;
  }
  std::size_t start = 0;
  for (std::size_t i = 1; i < cps.size(); ++i) {
    const CamelClass& p = cps[i - 1].k;
    const CamelClass& c = cps[i].k;
    const bool next_lower = i + 1 < cps.size() && cps[i + 1].k.lower;
    // A new piece starts in four cases: lower to upper (get|Name), letter to digit (utf|8), digit
    // to letter (8|bit), and at the last capital of a run when a lower-case letter follows. The
    // last gives HTTP|Server: at S the previous P is upper and the next e is lower.
    if ((p.lower && c.upper) || (p.letter && c.digit) || (p.digit && c.letter) || (p.upper && c.upper && next_lower)) {
      out.emplace_back(start, cps[i].at - start);
      start = cps[i].at;
    }
  }
  if (out.empty()) return;
  // The loop records a piece when the next one begins, so the final piece is added here.
  out.emplace_back(start, s.size() - start);
}

// The pieces of one word as byte ranges: the word, then each snake part
// followed by its camel pieces (two parts or more), or else the camel
// pieces of the whole word.
template <class Piece>
void word_pieces(std::string_view word, Piece&& piece) {
  // The whole word always comes first, so an exact name can still match. For parse_HTTPUrl the
  // pieces are the word, parse, HTTPUrl, HTTP and Url.
  piece(std::size_t{0}, word.size());
  std::vector<std::pair<std::size_t, std::size_t>> snake;  // offset, length
  std::size_t s = 0;
  // Running one step past the end closes the last part. Empty parts are dropped, so __a_b gives a
  // and b.
  for (std::size_t i = 0; i <= word.size(); ++i)
    if (i == word.size() || word[i] == '_') {
      if (i > s) snake.emplace_back(s, i - s);
      s = i + 1;
    }
  std::vector<std::pair<std::size_t, std::size_t>> camel;
  // With a single part, the camel split sees the whole word, underscores included: _fooBar gives
  // _foo and Bar.
  if (snake.size() < 2) {
    camel_ranges(word, camel);
    for (const auto& [at, len] : camel) piece(at, len);
    return;
  }
  for (const auto& [at, len] : snake) {
    piece(at, len);
    camel_ranges(word.substr(at, len), camel);
    // The camel offsets count from the start of the snake part, so that start is added back.
    for (const auto& [cat, clen] : camel) piece(at + cat, clen);
  }
}

// A word of ASCII letters, digits and '_': lowering keeps each byte in its
// place, so every piece is the same range of the lowered word.
template <class Emit>
void ascii_word_tokens(std::string_view word, bool upper, bool split, std::string& lowered, Emit&& emit) {
  if (!split) {  // the common word: one token, itself
    if (word.size() >= 2) emit(word);
    return;
  }
  std::string_view low = word;
  if (upper) {
    lowered.assign(word);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    low = lowered;
  }
  // Pieces are found on the original word, since lowering wipes out the case changes that mark
  // them, and are then cut from the lowered copy. One-byte pieces are dropped.
  word_pieces(word, [&](std::size_t at, std::size_t len) {
    if (len >= 2) emit(low.substr(at, len));
  });
}

// Any other word: each piece counted in characters, then lowered with the
// full Unicode rules.
template <class Emit>
void unicode_word_tokens(std::string_view word, Emit&& emit) {
  // Lowering can change the byte length of such text, so ranges of the original would not fit a
  // lowered word. Each piece is cut first and lowered by itself.
  word_pieces(word, [&](std::size_t at, std::size_t len) {
    const std::string_view piece = word.substr(at, len);
    if (text::char_count(piece) < 2) return;
    const std::string lower = text::to_lower(piece);
    emit(std::string_view(lower));
  });
}

// Past whole words of eight lower-case ASCII letters from i on.
std::size_t lower_run(std::string_view t, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= t.size()) {
    std::uint64_t w;
    // Copying the bytes allows a read from any address. Byte order does not matter, as the eight
    // bytes are tested alike.
    std::memcpy(&w, t.data() + i, 8);
    if (w & highs) break;
    // Bytes below 0x80 plus these never carry into the next byte: the high
    // bit of the first says "at least a", of the second "past z".
    const std::uint64_t from_a = w + ones * (0x80 - 'a'), past_z = w + ones * (0x80 - 'z' - 1);
    if ((from_a & ~past_z & highs) != highs) break;
    i += 8;
  }
  return i;
}

// Term numbers in the order terms are first met: open addressing over a
// power-of-two table, the hash taken eight bytes at a time (the terms of
// one segment are interned once per occurrence, the index's hottest step).
class Interner {
 public:
  std::uint32_t intern(std::string_view t) {
    // At most half the slots are in use, so a probe always ends at a free one. This must come
    // before the mask is computed, because the table starts empty and the first call creates its
    // 256 slots.
    if ((names_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash(t);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      if (s == 0) {
        names_.emplace_back(t);
        hashes_.push_back(h);
        slots_[i] = static_cast<std::uint32_t>(names_.size());
        return static_cast<std::uint32_t>(names_.size() - 1);
      }
      // The stored hash is compared first, which spares most string comparisons; it also lets grow
      // place the terms again without hashing them.
      if (hashes_[s - 1] == h && names_[s - 1] == t) return s - 1;
    }
  }
  // Moves the name out, so it is for use once per term, after the last call of intern.
  std::string take(std::uint32_t id) { return std::move(names_[id]); }

 private:
  static std::uint64_t hash(std::string_view t) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    // Starting from the length keeps a short tail apart from the same tail with zero bytes after
    // it, since the tail below is padded with zeros.
    std::uint64_t h = t.size() * k;
    std::size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      h = (h ^ w) * k;
      h ^= h >> 32;
    }
    if (i < t.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, t.data() + i, t.size() - i);
      h = (h ^ w) * k;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h;
  }
  void grow() {
    // Doubling from 256 keeps the size a power of two, which the masks rely on.
    std::vector<std::uint32_t> slots(std::max<std::size_t>(slots_.size() * 2, 256), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 0; id < names_.size(); ++id) {
      // The names are distinct already, so each needs just a free slot and no comparison.
      std::size_t i = hashes_[id] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = id + 1;
    }
    slots_ = std::move(slots);
  }
  std::vector<std::uint32_t> slots_;  // term number + 1; 0 free
  std::vector<std::string> names_;
  std::vector<std::uint64_t> hashes_;
};

// Calls emit with each token of the text in tokenize()'s order; the view
// lasts only for the call.
template <class Emit>
void each_token(std::string_view t, Emit&& emit) {
  // One buffer is reused for all the ASCII words of the text, which is why a token's view ends
  // with the call to emit.
  std::string lowered;
  std::size_t at = 0;
  while (at < t.size()) {
    // Skip to the next word, then take it whole.
    const auto cls = [&](std::size_t i) { return kByteClass[static_cast<unsigned char>(t[i])]; };
    std::size_t start = at;
    while (start < t.size()) {
      const unsigned char k = cls(start);
      if (k == kGap) {
        ++start;
        continue;
      }
      if (k != kLong) break;
      auto d = text::decode_step(t.substr(start));
      // Valid word characters start a word; other long characters and malformed bytes are skipped
      // like gaps.
      if (word_char(d.cp) && d.valid) break;
      start += d.len ? d.len : 1;
    }
    std::size_t end = start;
    bool ascii = true, upper = false, underscore = false, digit = false;
    while (end < t.size()) {
      // Jumps over eight letters at a time; the loop after it takes the rest of the run singly.
      end = lower_run(t, end);
      while (end < t.size() && cls(end) == kPlain) ++end;  // the run that needs no other look
      if (end == t.size()) break;
      const unsigned char k = cls(end);
      if (k == kGap) break;
      if (k == kUpper || k == kUnderscore || k == kDigit) {
        upper = upper || k == kUpper;
        underscore = underscore || k == kUnderscore;
        digit = digit || k == kDigit;
        ++end;
        continue;
      }
      auto d = text::decode_step(t.substr(end));
      // Malformed bytes end the word, so they never become part of a token.
      if (!d.valid || !word_char(d.cp)) break;
      ascii = false;
      end += d.len;
    }
    // An empty word means the gaps reached the end of the text; stepping past it ends the outer
    // loop.
    at = end == start ? start + 1 : end;
    if (end == start) continue;
    const std::string_view word = t.substr(start, end - start);
    if (ascii)
      ascii_word_tokens(word, upper, upper || underscore || digit, lowered, emit);
    else
      unicode_word_tokens(word, emit);
  }
}

}  // namespace

// Repeats are kept, because the index counts them. "getHTTPUrl utf8" gives gethttpurl, get, http,
// url, utf8 and utf; the lone 8 is too short.
std::vector<std::string> tokenize(std::string_view t) {
  std::vector<std::string> out;
  each_token(t, [&](std::string_view tok) { out.emplace_back(tok); });
  return out;
}

// Empty when the word has no inner boundary, which name_terms uses as its test for camelCase. The
// views point into the word and keep its case.
std::vector<std::string_view> split_camel(std::string_view word) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  camel_ranges(word, ranges);
  std::vector<std::string_view> out;
  out.reserve(ranges.size());
  for (const auto& [at, len] : ranges) out.push_back(word.substr(at, len));
  return out;
}

void push_token(std::vector<std::string>& tokens, std::string_view piece) {
  // Counted in characters, so one accented letter of two bytes is still too short.
  if (text::char_count(piece) < 2) return;
  tokens.push_back(text::to_lower(piece));
}

const std::vector<std::string_view>& stop_words() {
  static const std::vector<std::string_view> words = {
      "the",  "and",   "for",      "are",       "but",    "not",   "you",  "all",   "any",  "can",  "had",
      "has",  "have",  "her",      "was",       "one",    "our",   "out",  "day",   "get",  "him",  "his",
      "how",  "man",   "new",      "now",       "old",    "see",   "two",  "way",   "who",  "did",  "its",
      "let",  "say",   "she",      "too",       "use",    "with",  "this", "that",  "what", "when", "where",
      "which", "does", "will",     "your",      "do",     "why",   "call", "calls", "function", "functions",
      "method", "class", "file",   "files",     "code",   "uses",  "used"};
  return words;
}

// Keeps the first of equal terms, in order. Stop words are compared as they stand, so the terms
// must already be lower-case.
std::vector<std::string> filter_terms(const std::vector<std::string>& terms) {
  const auto& stops = stop_words();
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : terms) {
    if (text::char_count(t) < 3) continue;
    if (std::find(stops.begin(), stops.end(), t) != stops.end()) continue;
    if (!seen.insert(t).second) continue;
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> cap_terms(const std::vector<std::string>& terms, std::size_t n) {
  std::vector<std::string> out;
  // Needed because the size is checked after a term is added; without it a limit of 0 would never
  // match.
  if (n == 0) return out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : terms) {
    if (!seen.insert(t).second) continue;
    // Duplicates are judged before the cut, so two long terms with the same first 64 characters
    // both stay.
    out.emplace_back(text::truncate_chars(t, 64));
    if (out.size() == n) break;
  }
  return out;
}

namespace {
bool lexical_word_char_at(std::string_view w, std::size_t at, bool before) {
  std::size_t start = at;
  if (before) {
    // To look before a position, step back over UTF-8 continuation bytes (10xxxxxx) to the
    // character's first byte. This needs a position above 0, which joined_by checks.
    start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(w[start]) & 0xC0) == 0x80) --start;
  }
  const auto d = text::decode_step(w.substr(start));
  return d.valid && word_char(d.cp);
}
bool lexical_keep_char(char32_t c) {
  return text::is_alphanumeric(c) || c == U'#' || c == U'.' || c == U'/' || c == U':' || c == U'_';
}
std::vector<std::string_view> lexical_words(std::string_view q) {
  std::vector<std::string_view> out;
  std::size_t at = 0, start = std::string_view::npos;
  while (at < q.size()) {
    const auto d = text::decode_step(q.substr(at));
    const std::size_t len = d.len ? d.len : 1;
    // Malformed bytes are not whitespace, so they stay inside the word around them.
    const bool space = d.valid && text::is_whitespace(d.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(q.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += len;
  }
  if (start != std::string_view::npos) out.push_back(q.substr(start));
  return out;
}
bool lexical_code_word(std::string_view trimmed) {
  return joined_by(trimmed, "::") || joined_by(trimmed, "#") || joined_by(trimmed, ".") ||
         ends_with_line_number(trimmed);
}
}  // namespace

bool joined_by(std::string_view word, std::string_view sep) {
  const auto at = word.find(sep);
  // A separator at either end joins nothing, and the check keeps both look-ups inside the word. In
  // "a::b" the separator is at 1 and the next name at 3, below the size 4; "std::" fails because 3
  // + 2 reaches the size 5. Only the first separator is looked at.
  if (at == std::string_view::npos || at == 0 || at + sep.size() >= word.size()) return false;
  return lexical_word_char_at(word, at, true) && lexical_word_char_at(word, at + sep.size(), false);
}

bool ends_with_line_number(std::string_view word) {
  const auto at = word.rfind(':');
  // Text must stand before the last colon and digits after it, as in main.cpp:42.
  if (at == std::string_view::npos || at == 0 || at + 1 == word.size()) return false;
  return std::all_of(word.begin() + static_cast<std::ptrdiff_t>(at) + 1, word.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Strips what cannot belong to a code reference from both ends, so "(foo.bar)," becomes foo.bar.
// Dots, colons, slashes and '#' are kept even at the ends.
std::string_view trim_word(std::string_view word) {
  std::size_t start = 0, end = word.size();
  while (start < end) {
    const auto d = text::decode_step(word.substr(start));
    if (d.valid && lexical_keep_char(d.cp)) break;
    start += d.len ? d.len : 1;
  }
  while (end > start) {
    // Going backwards, the character's first byte has to be found before it can be decoded.
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(word[at]) & 0xC0) == 0x80) --at;
    const auto d = text::decode_step(word.substr(at, end - at));
    if (d.valid && lexical_keep_char(d.cp)) break;
    end = at;
  }
  return word.substr(start, end - start);
}

bool looks_like_code(std::string_view query) {
  for (std::string_view w : lexical_words(query))
    if (lexical_code_word(trim_word(w))) return true;
  return false;
}

std::vector<std::string> name_terms(std::string_view query) {
  const auto words = lexical_words(query);
  // A query of up to three words is taken as a name search, using all its terms but stop words and
  // those under three characters.
  if (words.size() <= 3) return filter_terms(tokenize(query));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view w : words) {
    // Looked for before trimming, which would strip the quote marks from the ends.
    bool code = w.find('`') != std::string_view::npos || w.find('"') != std::string_view::npos;
    if (!code) {
      const std::string_view t = trim_word(w);
      if (t.empty()) continue;
      code = t.find('_') != std::string_view::npos ||
             std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
             lexical_code_word(t) || !split_camel(t).empty();
    }
    if (!code) continue;
    // In longer queries just the code-like words count, and their tokens skip the stop-word
    // filter. "where is getName used in main.cpp:42" gives getname, get, name, main, cpp and 42,
    // though "get" is a stop word.
    for (std::string& tok : tokenize(w))
      if (seen.insert(tok).second) out.push_back(std::move(tok));
  }
  return out;
}

std::string fts_query(std::string_view text) {
  return text::join(cap_terms(tokenize(text), kMaxQueryTerms), " OR ");
}

// Inner quotes are doubled, so a"b becomes "a""b" and the phrase does not end early.
std::string quote_phrase(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string or_query(std::string_view text) {
  std::vector<std::string> parts;
  for (std::string_view w : lexical_words(text)) {
    if (parts.size() == kMaxQueryTerms) break;
    // Cut before quoting, so the cut can remove neither the closing quote nor half of a doubled
    // one.
    parts.push_back(quote_phrase(text::truncate_chars(w, 64)));
  }
  return text::join(parts, " OR ");
}

// Unlike fts_query, it limits neither the number of tokens nor their length.
std::string token_alternatives(std::string_view text) {
  std::vector<std::string> parts;
  std::unordered_set<std::string> seen;
  for (std::string& t : tokenize(text))
    if (seen.insert(t).second) parts.push_back(std::move(t));
  return text::join(parts, " OR ");
}

// The words go in as typed, neither tokenized nor quoted.
std::string word_alternatives(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::string_view w : lexical_words(text)) {
    if (parts.size() == kMaxQueryTerms) break;
    parts.push_back(text::truncate_chars(w, 64));
  }
  return text::join(parts, " OR ");
}

std::shared_ptr<const Bm25Index::Segment> Bm25Index::Segment::build(const std::vector<std::string_view>& bodies) {
  auto seg = std::make_shared<Segment>();
  // Each document's distinct terms with their counts, then the postings
  // laid out term by term.
  struct Counted {
    std::uint32_t term, doc, tf;
  };
  std::vector<Counted> counted;
  std::vector<std::uint32_t> per_term;  // postings of each term
  std::vector<std::uint32_t> doc_terms;
  Interner names;
  seg->lengths_.reserve(bodies.size());
  for (std::uint32_t n = 0; n < bodies.size(); ++n) {
    doc_terms.clear();
    each_token(bodies[n], [&](std::string_view tok) {
      const std::uint32_t id = names.intern(tok);
      // Term numbers are handed out without gaps, so a new term's number equals the current size
      // and the counts grow in step with the interner.
      if (id == per_term.size()) per_term.push_back(0);
      doc_terms.push_back(id);
    });
    // The length counts every token, repeats and split pieces included, to match the term counts
    // it is weighed against.
    seg->lengths_.push_back(static_cast<std::uint32_t>(doc_terms.size()));
    seg->tokens_ += doc_terms.size();
    // Sorting puts equal term numbers side by side, so the length of each run is the term's count
    // in this document.
    std::sort(doc_terms.begin(), doc_terms.end());
    for (std::size_t i = 0; i < doc_terms.size();) {
      std::size_t j = i + 1;
      while (j < doc_terms.size() && doc_terms[j] == doc_terms[i]) ++j;
      counted.push_back(Counted{doc_terms[i], n, static_cast<std::uint32_t>(j - i)});
      ++per_term[doc_terms[i]];
      i = j;
    }
  }
  // Running sums turn counts into ranges: postings per term of 2, 1 and 3 give starts 0, 2, 3 and
  // 6, so the second term owns position 2 alone.
  std::vector<std::uint32_t> first(per_term.size() + 1, 0);
  for (std::size_t k = 0; k < per_term.size(); ++k) first[k + 1] = first[k] + per_term[k];
  seg->postings_.resize(counted.size());
  // The next free position of each term, kept apart from the starts, which are still needed for
  // the ranges below.
  std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
  for (const auto& c : counted) seg->postings_[fill[c.term]++] = Posting{c.doc, c.tf};  // documents stay in order
  seg->terms_.reserve(per_term.size());
  for (std::uint32_t k = 0; k < per_term.size(); ++k) seg->terms_.emplace(names.take(k), std::pair{first[k], first[k + 1]});
  return seg;
}

std::pair<const Bm25Index::Posting*, const Bm25Index::Posting*> Bm25Index::Segment::find(std::string_view term) const {
  auto it = terms_.find(term);
  // Two null pointers make an empty range, so search can subtract and loop without a special case.
  if (it == terms_.end()) return {nullptr, nullptr};
  return {postings_.data() + it->second.first, postings_.data() + it->second.second};
}

// The bodies are passed as views into docs, which must last until the segment is built; the ids
// are copied.
Bm25Index Bm25Index::build(const std::vector<std::pair<std::string, std::string>>& docs) {
  std::vector<std::string> ids;
  std::vector<std::string_view> bodies;
  ids.reserve(docs.size());
  bodies.reserve(docs.size());
  for (const auto& [id, body] : docs) {
    ids.push_back(id);
    bodies.push_back(body);
  }
  std::vector<std::shared_ptr<const Segment>> segments;
  if (!docs.empty()) segments.push_back(Segment::build(bodies));
  return join(std::move(ids), std::move(segments));
}

Bm25Index Bm25Index::numbered(std::vector<std::shared_ptr<const Segment>> segments) {
  Bm25Index x;
  std::uint64_t docs = 0, total = 0;
  for (const auto& s : segments) {
    // Each segment numbers its documents from 0 and the base shifts them. Segments of 3 and 2
    // documents get bases 0 and 3, so document 1 of the second is 4 overall.
    x.bases_.push_back(static_cast<std::uint32_t>(docs));
    docs += s->size();
    total += s->tokens_;
  }
  x.segments_ = std::move(segments);
  x.docs_ = docs;
  x.numbered_ = true;
  x.avgdl_ = docs == 0 ? 0 : static_cast<double>(total) / static_cast<double>(docs);
  return x;
}

Bm25Index Bm25Index::join(std::vector<std::string> ids, std::vector<std::shared_ptr<const Segment>> segments) {
  Bm25Index x = numbered(std::move(segments));
  x.numbered_ = false;
  x.ids_ = std::move(ids);
  // The ids follow the documents of the segments in order. Fitting the list to the document count
  // keeps the look-up in search within range; missing ids become empty strings.
  x.ids_.resize(x.docs_);
  return x;
}

std::vector<std::pair<std::string, float>> Bm25Index::search(std::string_view query, std::size_t limit) const {
  std::vector<std::pair<std::string, float>> out;
  if (limit == 0 || docs_ == 0) return out;
  auto terms = tokenize(query);
  // A term repeated in the query counts once.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const double n = static_cast<double>(docs_);
  std::vector<float> scores(docs_, 0.0f);
  std::vector<std::uint32_t> scored;
  std::vector<bool> seen(docs_, false);
  std::vector<std::pair<const Posting*, const Posting*>> runs(segments_.size());
  for (const auto& term : terms) {
    // Document counts are summed over all the segments before scoring, so a term's weight does not
    // depend on how the documents are divided.
    std::size_t df = 0;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      runs[s] = segments_[s]->find(term);
      df += static_cast<std::size_t>(runs[s].second - runs[s].first);
    }
    if (df == 0) continue;
    // Rare terms weigh more. With 3 documents and 1 match this is ln(2.5 / 1.5 + 1), about 0.98.
    // The added 1 keeps the weight above zero even when all documents match.
    const double idf = std::log((n - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
    for (std::size_t s = 0; s < segments_.size(); ++s)
      for (const Posting* p = runs[s].first; p != runs[s].second; ++p) {
        const std::uint32_t doc = bases_[s] + p->doc;
        const double tf = p->tf, dl = segments_[s]->lengths_[p->doc];
        // BM25 with k1 = 1.2 and b = 0.75. In a document of average length (at least 1), one
        // occurrence gives 2.2 / 2.2 = 1 times the weight and three give 6.6 / 4.2, about 1.57, so
        // repeats add less and less. Longer documents get a larger divisor.
        const double denom = std::max(tf + 1.2 * (0.25 + 0.75 * dl / std::max(avgdl_, 1.0)), 1.1920929e-7);
        scores[doc] += static_cast<float>(idf * tf * 2.2 / denom);
        // Lists a document at its first match, so the results are gathered without going through
        // all the scores.
        if (!seen[doc]) {
          seen[doc] = true;
          scored.push_back(doc);
        }
      }
  }
  out.reserve(scored.size());
  for (const std::uint32_t doc : scored) out.emplace_back(numbered_ ? std::to_string(doc) : ids_[doc], scores[doc]);
  const auto order = [](const auto& a, const auto& b) {
    // Equal scores fall back to the id, which makes the order repeatable. Ids compare as text, so
    // in a numbered index "10" comes before "9".
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  if (out.size() > limit) {
    // Sorts just the part that is returned.
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), order);
    out.resize(limit);
  } else {
    std::sort(out.begin(), out.end(), order);
  }
  return out;
}

}  // namespace rez::lexical

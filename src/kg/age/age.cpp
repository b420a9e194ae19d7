// The scan, the plan and the read-back of the graph mirror's Cypher.
#include "kg/age/age.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/json/parse.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::age {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

constexpr bool word_char_age(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool unicode_space_age(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr bool ascii_space_age(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bytes [a, b) of s, unchecked.
constexpr std::string_view between(std::string_view s, std::size_t a, std::size_t b) {
  return std::string_view(s.data() + a, b - a);
}

// The code point that ends just before byte `at`, and where it starts.
std::pair<char32_t, std::size_t> before_age(std::string_view s, std::size_t at) {
  std::size_t b = at - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  const auto lead = static_cast<unsigned char>(s[b]);
  char32_t c = lead;
  int more = 0;
  if (lead >= 0xF0) {
    c = lead & 0x07;
    more = 3;
  } else if (lead >= 0xE0) {
    c = lead & 0x0F;
    more = 2;
  } else if (lead >= 0xC0) {
    c = lead & 0x1F;
    more = 1;
  }
  for (int i = 1; i <= more && b + i < at; ++i) c = (c << 6) | (static_cast<unsigned char>(s[b + i]) & 0x3F);
  return {c, b};
}

// after_dot_age from the first byte outside ASCII on: the full rule.
[[gnu::noinline]] bool after_dot_unicode_age(std::string_view s, std::size_t at, std::size_t from) {
  while (at > from) {
    auto [cp, start] = before_age(s, at);
    if (start < from) return false;
    if (!unicode_space_age(cp)) return cp == '.';
    at = start;
  }
  return false;
}

// Whether the last character before `at` that is not white space, looking
// no further back than `from`, is a '.'. ASCII bytes are read as they are;
// the first byte outside ASCII takes the full rule from there.
[[gnu::always_inline]] inline bool after_dot_age(std::string_view s, std::size_t at, std::size_t from = 0) {
  while (at > from) {
    const auto c = static_cast<unsigned char>(s[at - 1]);
    if (c >= 0x80) [[unlikely]]
      return after_dot_unicode_age(s, at, from);
    if (!ascii_space_age(c)) return c == '.';
    --at;
  }
  return false;
}

// The bytes of the white-space character at `at`, 0 when there is none.
std::size_t space_len_age(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return ascii_space_age(c) ? 1 : 0;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (at + n > s.size()) return 0;
  auto [cp, start] = before_age(s, at + n);
  return start == at && unicode_space_age(cp) ? n : 0;
}

// The words the plan looks for, upper-cased.
enum class Kw : std::uint8_t {
  None,
  Create, Merge, Set, Delete, Remove, Drop, Load, Call, Alter, Copy,  // the writes, in this order
  Return, Order, Skip, Limit, Union, Distinct, As
};
constexpr std::string_view kKeywords[] = {"",     "CREATE", "MERGE", "SET",   "DELETE", "REMOVE",
                                          "DROP", "LOAD",   "CALL",  "ALTER", "COPY",   "RETURN",
                                          "ORDER", "SKIP",  "LIMIT", "UNION", "DISTINCT", "AS"};
constexpr bool is_write(Kw k) { return k >= Kw::Create && k <= Kw::Copy; }
constexpr bool ends_return(Kw k) { return k == Kw::Order || k == Kw::Skip || k == Kw::Limit || k == Kw::Union; }

// Up to eight bytes of a word as one little-endian number with bit 5 of
// each byte cleared: for the bytes of a word (letters, digits, '_') that is
// the letters upper-cased and never a letter made of a digit or '_', and
// never 0 in a byte, so the number tells the word's length too.
constexpr std::uint64_t folded_age(std::string_view w) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < w.size() && i < 8; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(w[i]) & 0xDF) << (8 * i);
  return v;
}

// The keywords by a multiplicative hash of their folded bytes: the
// multiplier is the first that gives each keyword a slot of its own, so a
// word is one multiplication and one comparison away from its keyword.
struct KeywordTable {
  std::uint64_t multiplier = 0;
  std::array<std::uint64_t, 64> folded{};
  std::array<Kw, 64> kind{};
};
constexpr unsigned keyword_slot(std::uint64_t folded, std::uint64_t multiplier) {
  return static_cast<unsigned>((folded * multiplier) >> 58);
}
constexpr KeywordTable kKeywordTable = [] {
  KeywordTable t;
  for (std::uint64_t k = 1;; ++k) {
    // The candidates: odd numbers with their bits well mixed.
    std::uint64_t m = k * 0x9E3779B97F4A7C15ull;
    m = (m ^ (m >> 30)) * 0xBF58476D1CE4E5B9ull;
    m = ((m ^ (m >> 27)) * 0x94D049BB133111EBull) | 1;
    t = KeywordTable{};
    t.multiplier = m;
    bool clash = false;
    for (std::size_t k = 1; k < std::size(kKeywords) && !clash; ++k) {
      const std::uint64_t v = folded_age(kKeywords[k]);
      const unsigned slot = keyword_slot(v, m);
      clash = t.folded[slot] != 0;
      t.folded[slot] = v;
      t.kind[slot] = static_cast<Kw>(k);
    }
    if (!clash) return t;
  }
}();

// The keyword the `len` bytes at `w` are, given the bytes from `w` to the
// text's end (`room`): with eight there, they are read at once.
[[gnu::always_inline]] inline Kw keyword_of(const char* w, std::size_t len, std::size_t room) {
  if (len < 2 || len > 8) return Kw::None;
  std::uint64_t v;
  if (room >= 8 && std::endian::native == std::endian::little) {
    std::memcpy(&v, w, 8);
    if (len < 8) v &= (std::uint64_t{1} << (8 * len)) - 1;
    v &= 0xDFDFDFDFDFDFDFDFull;
  } else {
    v = folded_age(std::string_view(w, len));
  }
  const unsigned slot = keyword_slot(v, kKeywordTable.multiplier);
  return kKeywordTable.folded[slot] == v ? kKeywordTable.kind[slot] : Kw::None;
}

// What a byte is to the walk.
enum class Byte : std::uint8_t { Other, Word, Single, Double, Open, Close, Comma };
constexpr std::array<Byte, 256> kBytes = [] {
  std::array<Byte, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (word_char_age(static_cast<unsigned char>(c))) t[c] = Byte::Word;
  t['\''] = Byte::Single;
  t['"'] = Byte::Double;
  t['('] = t['['] = t['{'] = Byte::Open;
  t[')'] = t[']'] = t['}'] = Byte::Close;
  t[','] = Byte::Comma;
  return t;
}();

// The one walk over a text that every reading of a query below works
// from: word(start, end, keyword) for each top-level word (outside quotes
// and brackets) by byte range, comma(at) for each top-level comma. A word
// answered false ends the walk.
template <class Word, class Comma>
void walk_age(std::string_view s, Word&& word, Comma&& comma) {
  long depth = 0;
  const std::size_t n = s.size();
  const char* d = s.data();
  const auto byte_at = [&](std::size_t at) { return kBytes[static_cast<unsigned char>(d[at])]; };
  // The kinds by how often they come: words, then the rest of the
  // punctuation and spaces.
  for (std::size_t i = 0; i < n;) {
    const Byte b = byte_at(i);
    if (b == Byte::Word) {
      std::size_t e = i + 1;
      while (e < n && byte_at(e) == Byte::Word) ++e;
      // Inside brackets a word is passed over whole, unasked.
      if (depth == 0 && !word(i, e, keyword_of(d + i, e - i, n - i))) return;
      i = e;
    } else if (b == Byte::Other) {
      ++i;
    } else if (b == Byte::Single || b == Byte::Double) {
      // To the closing quote of the same kind; a backslash takes the byte
      // after it along.
      const char quote = d[i];
      ++i;
      while (i < n) {
        const char c = d[i];
        if (c == '\\' && i + 1 < n) {
          i += 2;
          continue;
        }
        ++i;
        if (c == quote) break;
      }
    } else if (b == Byte::Open) {
      ++depth;
      ++i;
    } else if (b == Byte::Close) {
      --depth;
      ++i;
    } else {  // a comma
      if (depth == 0) comma(i);
      ++i;
    }
  }
}

constexpr auto no_commas_age = [](std::size_t) {};

// The end of the first top-level LIMIT not after a dot, kNone for none.
std::size_t limit_end_age(std::string_view s) {
  std::size_t end = kNone;
  walk_age(
      s,
      [&](std::size_t a, std::size_t b, Kw k) {
        if (k != Kw::Limit || after_dot_age(s, a)) return true;
        end = b;
        return false;
      },
      no_commas_age);
  return end;
}

// Where the number after a LIMIT ending at `end` is, when it is above the
// cap: its digits [at, digits_end), kNone in `at` when it stays.
struct OwnLimit {
  std::size_t at = kNone, digits_end = kNone;
};
OwnLimit own_limit_age(std::string_view query, std::size_t end) {
  std::size_t at = end;
  while (std::size_t n = space_len_age(query, at)) at += n;
  std::size_t e = at;
  while (e < query.size() && query[e] >= '0' && query[e] <= '9') ++e;
  std::uint64_t n = 0;
  if (e != at) {
    auto [p, ec] = std::from_chars(query.data() + at, query.data() + e, n);
    if (ec == std::errc() && p == query.data() + e && n > kMaxRows) return {at, e};
  }
  return {};
}

constexpr std::string_view kCapDigits = "500";
static_assert(kMaxRows == 500);

// Unicode trim with the common case first: ASCII white space taken off in
// place, the full rule only where a non-ASCII byte is left at an end.
[[gnu::always_inline]] inline std::string_view trim_age(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && ascii_space_age(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && ascii_space_age(static_cast<unsigned char>(s[b - 1]))) --b;
  s = s.substr(a, b - a);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    [[unlikely]] return text::trim(s);
  return s;
}

// The column name of a trimmed piece of `s`, given the end of its last AS
// not after a dot (kNone for none): what follows that AS, trimmed, or the
// whole piece.
inline std::string_view column_of(std::string_view s, std::string_view piece, std::size_t as_end) {
  if (as_end == kNone) return piece;
  const std::size_t to = static_cast<std::size_t>(piece.data() - s.data()) + piece.size();
  return trim_age(between(s, as_end, to));
}

std::size_t chars_before_age(std::string_view s, std::size_t byte) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte && i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// The project's graph name, kept for the project the thread asked last.
const std::string& graph_name_age(std::string_view project_id);

// Eight fresh random bytes as a tag's 18 characters at `out`.
void safety_tag_into(char* out);
constexpr std::size_t kTagSize = 18;

}  // namespace

std::vector<CypherWord> scan_words(std::string_view text) {
  std::vector<CypherWord> out;
  walk_age(
      text,
      [&](std::size_t a, std::size_t b, Kw) {
        std::string word(text.substr(a, b - a));
        for (auto& ch : word)
          if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        out.push_back(CypherWord{std::move(word), chars_before_age(text, a), chars_before_age(text, b),
                                 after_dot_age(text, a)});
        return true;
      },
      no_commas_age);
  return out;
}

std::string identifier_part(std::string_view text, std::size_t max_bytes) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // One '_' for the whole character.
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
      out.push_back('_');
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (std::isalnum(c) || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::string mirror_failure(std::string_view step, std::string_view cause) {
  return "age: " + std::string(step) + ": " + std::string(cause);
}

namespace {

const std::string& graph_name_age(std::string_view project_id) {
  // A thread asks for the same project's name again and again.
  thread_local std::string last_id, last_name;
  if (last_name.empty() || last_id != project_id) {
    last_name = "kg_" + identifier_part(project_id, 51) + "_" + graph_util::sha256_hex(project_id).substr(0, 8);
    last_id.assign(project_id);
  }
  return last_name;
}

void safety_tag_into(char* out) {
  // Fresh random bytes for every tag, drawn from the system 512 tags at a
  // time; a tag's bytes are wiped from the pool once taken.
  struct Pool {
    std::array<std::uint8_t, 4096> bytes{};
    std::size_t used = 4096;
  };
  thread_local Pool pool;
  std::array<std::uint8_t, 8> b{};
  if (pool.used == pool.bytes.size() && random::random_bytes(pool.bytes)) pool.used = 0;
  if (pool.used + b.size() <= pool.bytes.size()) {
    std::uint8_t* at = pool.bytes.data() + pool.used;
    std::memcpy(b.data(), at, b.size());
    std::memset(at, 0, b.size());
    pool.used += b.size();
  } else {
    // Fall back to the clock: the tag only has to be absent from the query,
    // which the plan checks.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  // Two hex digits a byte, read from a table of all 256 pairs.
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      t[2 * i] = hex[i >> 4];
      t[2 * i + 1] = hex[i & 15];
    }
    return t;
  }();
  out[0] = 'k';
  out[1] = 'g';
  for (std::size_t i = 0; i < b.size(); ++i) std::memcpy(out + 2 + 2 * i, kPairs.data() + 2 * b[i], 2);
}

}  // namespace

std::string graph_name(std::string_view project_id) { return graph_name_age(project_id); }

std::string label_name(std::string_view name) {
  std::string l = identifier_part(name, 58);
  if (l.empty() || (l[0] >= '0' && l[0] <= '9')) l = "k_" + l;
  return l;
}

std::string safety_tag() {
  std::string tag(kTagSize, '\0');
  safety_tag_into(tag.data());
  return tag;
}

bool has_limit(std::string_view query) { return limit_end_age(query) != kNone; }

std::string cap_limit(std::string_view query) {
  const std::size_t end = limit_end_age(query);
  const OwnLimit own = end == kNone ? OwnLimit{} : own_limit_age(query, end);
  if (own.at == kNone) return std::string(query);
  std::string out;
  out.reserve(query.size());
  out.append(query.substr(0, own.at)).append(kCapDigits).append(query.substr(own.digits_end));
  return out;
}

std::string column_name(std::string_view piece) {
  std::size_t as_end = kNone;
  walk_age(
      piece,
      [&](std::size_t a, std::size_t b, Kw k) {
        if (k == Kw::As && !after_dot_age(piece, a)) as_end = b;
        return true;
      },
      no_commas_age);
  return std::string(column_of(piece, trim_age(piece), as_end));
}

namespace {

// Why a query is refused, by the step that refuses it.
enum class Refusal : std::uint8_t { None, Empty, Semicolon, Dollars, Write, NoReturn, NoValue, Star, Collision };

std::string refusal_sentence(Refusal r, Kw write) {
  switch (r) {
    case Refusal::Empty:
      return "type a Cypher query \u2014 an empty one has nothing to run.";
    case Refusal::Semicolon:
      return "Cypher queries here may not contain ';' \u2014 one query per call.";
    case Refusal::Dollars:
      return "Cypher queries here may not contain '$$' \u2014 it is reserved for how this endpoint quotes your query "
             "before sending it to Postgres.";
    case Refusal::Write:
      return "Cypher queries here are read-only \u2014 '" + std::string(kKeywords[static_cast<int>(write)]) +
             "' is not allowed. Use the app's own write surfaces (or the explorer/MCP tools that write) to change "
             "data.";
    case Refusal::NoReturn:
      return "the query needs a RETURN clause \u2014 this endpoint has to know the result's shape up front.";
    case Refusal::NoValue:
      return "the RETURN clause needs at least one value.";
    case Refusal::Star:
      return "Cypher queries must name their columns \u2014 `RETURN *` is not supported.";
    case Refusal::Collision:
      return "internal: a random safety tag collided with the query text \u2014 try again.";
    case Refusal::None:
      break;
  }
  return {};
}

// One piece of the RETURN clause between its top-level commas: its bytes
// and the end of its last AS not after a dot.
struct Piece {
  std::size_t start, end, as_end;
};

// The pieces of a clause: the first sixteen in place, the rest in a list.
class Pieces {
 public:
  std::size_t size() const { return n_; }
  void clear() {
    n_ = 0;
    more_.clear();
  }
  void push(const Piece& p) {
    if (n_ < fixed_.size()) {
      fixed_[n_] = p;
    } else {
      more_.push_back(p);
    }
    ++n_;
  }
  Piece& operator[](std::size_t i) { return i < fixed_.size() ? fixed_[i] : more_[i - fixed_.size()]; }

 private:
  std::array<Piece, 16> fixed_;
  std::vector<Piece> more_;
  std::size_t n_ = 0;
};

// Where the RETURN clause is in the walk.
enum class Clause : std::uint8_t { Before, First, In, After };

// Whether `needle` occurs in `hay`: its first byte found with memchr, its
// second compared in place before the rest is.
bool contains_age(std::string_view hay, std::string_view needle) {
  if (needle.size() < 2) return hay.find(needle) != std::string_view::npos;
  if (hay.size() < needle.size()) return false;
  const char* at = hay.data();
  const char* const last = hay.data() + (hay.size() - needle.size());
  while (at <= last) {
    at = static_cast<const char*>(std::memchr(at, needle[0], static_cast<std::size_t>(last - at) + 1));
    if (!at) return false;
    if (at[1] == needle[1] && std::memcmp(at, needle.data(), needle.size()) == 0) return true;
    ++at;
  }
  return false;
}

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Copies s to o and answers the end; up to 32 bytes by two overlapping
// moves in place of a call.
[[gnu::always_inline]] inline char* put(char* o, std::string_view s) {
  const std::size_t n = s.size();
  const char* from = s.data();
  if (n > 32) {
    std::memcpy(o, from, n);
  } else if (n >= 16) {
    std::memcpy(o, from, 16);
    std::memcpy(o + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(o, from, 8);
    std::memcpy(o + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(o, from, 4);
    std::memcpy(o + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) o[i] = from[i];
  }
  return o + n;
}

char* put_number(char* o, std::uint64_t v) { return std::to_chars(o, o + 20, v).ptr; }

// Steps 2 to 14 of a run into `p`: the checks, the columns, the limit and
// the SQL, from one walk over the query that refuses a write at once and
// marks the RETURN clause, its pieces and their AS, and the limit as it
// goes. The refusal, None when the query is planned.
Refusal plan_into(Plan& p, Kw& write, std::string_view project_id, std::string_view query, std::uint64_t limit,
                  std::string_view tag) {
  const std::string_view q = trim_age(query);
  if (q.empty()) return Refusal::Empty;
  if (q.find(';') != std::string_view::npos) return Refusal::Semicolon;
  if (q.find("$$") != std::string_view::npos) return Refusal::Dollars;
  Pieces pieces;
  Clause clause = Clause::Before;
  std::size_t piece_start = 0, as_end = kNone, limit_end = kNone;
  walk_age(
      q,
      [&](std::size_t a, std::size_t b, Kw k) {
        if (clause == Clause::First) {
          // The word just after RETURN: a DISTINCT there is no value.
          clause = Clause::In;
          if (k == Kw::Distinct && !after_dot_age(q, a)) {
            pieces.clear();
            piece_start = b;
            as_end = kNone;
            return true;
          }
        }
        if (k == Kw::None || after_dot_age(q, a)) return true;
        if (is_write(k)) {
          write = k;
          return false;
        }
        if (k == Kw::Limit && limit_end == kNone) limit_end = b;
        if (clause == Clause::Before) {
          if (k == Kw::Return) {
            clause = Clause::First;
            piece_start = b;
          }
        } else if (clause == Clause::In) {
          if (ends_return(k)) {
            pieces.push(Piece{piece_start, a, as_end});
            clause = Clause::After;
          } else if (k == Kw::As) {
            as_end = b;
          }
        }
        return true;
      },
      [&](std::size_t c) {
        if (clause != Clause::First && clause != Clause::In) return;
        pieces.push(Piece{piece_start, c, as_end});
        piece_start = c + 1;
        as_end = kNone;
      });
  if (write != Kw::None) return Refusal::Write;
  if (clause == Clause::Before) return Refusal::NoReturn;
  if (clause != Clause::After) pieces.push(Piece{piece_start, q.size(), as_end});
  // Each piece trimmed, empty ones left out; the count of those kept and
  // whether one is a lone '*'.
  std::size_t kept = 0;
  bool star = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece pc = pieces[i];
    const std::string_view t = trim_age(between(q, pc.start, pc.end));
    if (t.empty()) continue;
    star = star || t == "*";
    const auto at = static_cast<std::size_t>(t.data() - q.data());
    pieces[kept++] = Piece{at, at + t.size(), pc.as_end};
  }
  if (kept == 0) return Refusal::NoValue;
  if (star) return Refusal::Star;
  p.columns.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const std::string_view name = column_of(q, between(q, pieces[i].start, pieces[i].end), pieces[i].as_end);
    p.columns.emplace_back().resize_and_overwrite(name.size(), [&](char* o, std::size_t) {
      put(o, name);
      return name.size();
    });
  }
  p.limit = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), kMaxRows);
  p.graph = graph_name_age(project_id);
  // The query as it is sent: its limit above the cap lowered, or the
  // limit appended when it has none.
  using namespace std::string_view_literals;
  constexpr std::string_view head = "SELECT * FROM cypher('"sv, tag_opens = "', $"sv, query_opens = "$ "sv,
                             tag_closes = " $"sv, columns_open = "$) AS ("sv, type = " ag_catalog.agtype"sv,
                             appended = " LIMIT "sv;
  const OwnLimit own = limit_end == kNone ? OwnLimit{} : own_limit_age(q, limit_end);
  p.appended_limit = limit_end == kNone;
  const std::size_t sent_size = p.appended_limit      ? q.size() + appended.size() + decimal_digits(p.limit)
                                : own.at == kNone     ? q.size()
                                                      : q.size() - (own.digits_end - own.at) + kCapDigits.size();
  std::size_t declared = 0;
  for (std::size_t i = 0; i < kept; ++i) declared += (i ? 2 : 0) + 1 + decimal_digits(i) + type.size();
  const std::size_t sent_at = head.size() + p.graph.size() + tag_opens.size() + tag.size() + query_opens.size();
  const std::size_t total = sent_at + sent_size + tag_closes.size() + tag.size() + columns_open.size() + declared + 1;
  p.sql.resize_and_overwrite(total, [&](char* o, std::size_t) {
    char* at = put(put(put(put(put(o, head), p.graph), tag_opens), tag), query_opens);
    if (p.appended_limit) {
      at = put_number(put(put(at, q), appended), p.limit);
    } else if (own.at == kNone) {
      at = put(at, q);
    } else {
      at = put(put(put(at, between(q, 0, own.at)), kCapDigits), between(q, own.digits_end, q.size()));
    }
    at = put(put(put(at, tag_closes), tag), columns_open);
    for (std::size_t i = 0; i < kept; ++i) {
      if (i) at = put(at, ", "sv);
      *at++ = 'c';
      at = put(put_number(at, i), type);
    }
    *at++ = ')';
    return static_cast<std::size_t>(at - o);
  });
  if (contains_age(between(p.sql, sent_at, sent_at + sent_size), tag)) return Refusal::Collision;
  return Refusal::None;
}

Result<Plan> plan_age(std::string_view project_id, std::string_view query, std::uint64_t limit,
                      std::string_view tag) {
  // One answer built in place and handed back whole.
  Result<Plan> out{std::in_place};
  Kw write = Kw::None;
  if (const Refusal r = plan_into(*out, write, project_id, query, limit, tag); r != Refusal::None)
    out = fail(refusal_sentence(r, write));
  return out;
}

}  // namespace

Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit,
                               const std::string& tag) {
  return plan_age(project_id, query, limit, tag);
}

Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit) {
  char tag[kTagSize];
  safety_tag_into(tag);
  return plan_age(project_id, query, limit, std::string_view(tag, kTagSize));
}

Result<AgOut> AgOut::from_database(std::string_view raw) {
  if (!raw.empty() && raw.front() == '\x01') raw.remove_prefix(1);
  if (!text::valid_utf8(raw)) return fail("an agtype value is not valid UTF-8");
  return AgOut{std::string(raw)};
}

Result<json::Value> value_to_json(std::string_view value) {
  std::string_view t = text::trim(value);
  for (std::string_view a : {"::vertex", "::edge", "::path"})
    if (t.ends_with(a)) {
      t.remove_suffix(a.size());
      break;
    }
  auto v = json::parse(t);
  if (!v)
    return fail("could not read a graph result value back as JSON: " + v.error().text() + " (raw: " +
                           std::string(value) + ")");
  return std::move(*v);
}

Result<std::uint64_t> read_back(std::string_view step, const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (auto read = value_to_json(v); !read) return fail(mirror_failure(step, read.error().message));
  return static_cast<std::uint64_t>(values.size());
}

void collect_strings(const json::Value& v, std::set<std::string>& out) {
  if (v.is_string()) {
    out.insert(v.as_string());
  } else if (v.is_array()) {
    for (const auto& x : v.as_array()) collect_strings(x, out);
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.as_object()) collect_strings(x, out);
  }
}

json::Value to_json(const CypherResult& r) {
  json::Object o;
  json::Array cols;
  for (const auto& c : r.columns) cols.push_back(json::Value(c));
  o.push_back("columns", std::move(cols));
  json::Array rows;
  for (const auto& row : r.rows) {
    json::Array vals;
    for (const auto& v : row) vals.push_back(v);
    rows.push_back(json::Value(std::move(vals)));
  }
  o.push_back("rows", std::move(rows));
  json::Object sub;
  const std::size_t total = r.nodes.size();
  sub.push_back("nodes", r.nodes);
  sub.push_back("edges", r.edges);
  sub.push_back("truncated", false);
  sub.push_back("totalNodes", total);
  o.push_back("subgraph", std::move(sub));
  o.push_back("tookMs", r.took_ms);
  o.push_back("truncated", r.truncated);
  return json::Value(std::move(o));
}

json::Value to_json(const MirrorBuildStats& s) {
  json::Object o;
  o.push_back("vertices", s.vertices);
  o.push_back("edges", s.edges);
  o.push_back("ms", s.ms);
  return json::Value(std::move(o));
}

}  // namespace rez::age

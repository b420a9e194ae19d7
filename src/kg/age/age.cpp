// The scan, the plan and the read-back of the graph mirror's Cypher.
#include "kg/age/age.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <bit>
#include <cstring>
#include <optional>

#include "base/json/parse.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::age {

namespace {

constexpr bool word_char_age(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool unicode_space_age(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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

// Whether the last character before `at` that is not white space, looking
// no further back than `from`, is a '.'.
bool after_dot_age(std::string_view s, std::size_t at, std::size_t from = 0) {
  // The common case first: an ASCII byte that is not white space just
  // before.
  if (at > from) {
    const auto c = static_cast<unsigned char>(s[at - 1]);
    if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r')) return c == '.';
  }
  while (at > from) {
    auto [c, start] = before_age(s, at);
    if (start < from) return false;
    if (!unicode_space_age(c)) return c == '.';
    at = start;
  }
  return false;
}

// The bytes of the white-space character at `at`, 0 when there is none.
std::size_t space_len_age(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (at + n > s.size()) return 0;
  auto [cp, start] = before_age(s, at + n);
  return start == at && unicode_space_age(cp) ? n : 0;
}

// One walk over a text: its top-level words (outside quotes and brackets)
// by byte range, and its top-level commas. Every reading of a query below
// works from this one walk.
// The words the plan looks for, upper-cased.
enum class Kw : std::uint8_t {
  None,
  Create, Merge, Set, Delete, Remove, Drop, Load, Call, Alter, Copy,  // the writes, in this order
  Return, Order, Skip, Limit, Union, Distinct, As
};
constexpr std::string_view kKeywords[] = {"",     "CREATE", "MERGE", "SET",   "DELETE", "REMOVE",
                                          "DROP", "LOAD",   "CALL",  "ALTER", "COPY",   "RETURN",
                                          "ORDER", "SKIP",  "LIMIT", "UNION", "DISTINCT", "AS"};
bool is_write(Kw k) { return k >= Kw::Create && k <= Kw::Copy; }

// Up to eight bytes of a word as one little-endian number with bit 5 of
// each byte cleared: for the bytes of a word (letters, digits, '_') that is
// the letters upper-cased and never a letter made of a digit or '_'.
constexpr std::uint64_t folded_age(std::string_view w) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < w.size() && i < 8; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(w[i]) & 0xDF) << (8 * i);
  return v;
}

// The keyword a word is, given the text it ends (`room`: the bytes from
// the word's start to the text's end, so eight can be read at once when
// there are eight).
Kw keyword_of(std::string_view w, std::size_t room) {
  // Only the keywords of the word's length are compared.
  static constexpr auto by_length = [] {
    std::array<std::array<std::pair<std::uint64_t, Kw>, 6>, 9> t{};
    std::array<std::size_t, 9> n{};
    for (std::size_t k = 1; k < std::size(kKeywords); ++k) {
      const std::size_t len = kKeywords[k].size();
      t[len][n[len]++] = {folded_age(kKeywords[k]), static_cast<Kw>(k)};
    }
    return t;
  }();
  if (w.size() < 2 || w.size() > 8) return Kw::None;
  std::uint64_t v;
  if (room >= 8) {
    std::memcpy(&v, w.data(), 8);
    if (w.size() < 8) v &= (std::uint64_t{1} << (8 * w.size())) - 1;
    v &= 0xDFDFDFDFDFDFDFDFull;
    if constexpr (std::endian::native == std::endian::big) v = folded_age(w);
  } else {
    v = folded_age(w);
  }
  for (const auto& [packed, kind] : by_length[w.size()]) {
    if (kind == Kw::None) break;
    if (packed == v) return kind;
  }
  return Kw::None;
}

struct Span {
  std::size_t start, end;
  Kw kind = Kw::None;
};
struct TopLevel {
  std::vector<Span> words;
  std::vector<std::size_t> commas;
};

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

// With keywords_only, only the keywords are kept, and the word after each
// RETURN whatever it is: all the plan asks about.
void walk_age(std::string_view s, TopLevel& out, bool keywords_only = false) {
  out.words.clear();
  out.commas.clear();
  long depth = 0;
  bool after_return = false;
  const std::size_t n = s.size();
  const char* d = s.data();
  const auto word_at = [&](std::size_t at) { return kBytes[static_cast<unsigned char>(d[at])] == Byte::Word; };
  // The kinds by how often they come: words, then the rest of the
  // punctuation and spaces.
  for (std::size_t i = 0; i < n;) {
    const Byte b = kBytes[static_cast<unsigned char>(d[i])];
    if (b == Byte::Word) {
      std::size_t e = i + 1;
      while (e < n && word_at(e)) ++e;
      if (depth == 0) {
        // Inside brackets a word is passed over whole, unasked.
        const Kw kind = keyword_of(s.substr(i, e - i), n - i);
        if (!keywords_only || kind != Kw::None || after_return) out.words.push_back(Span{i, e, kind});
        after_return = kind == Kw::Return;
      }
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
      if (depth == 0) out.commas.push_back(i);
      ++i;
    }
  }
}

TopLevel walk_age(std::string_view s) {
  TopLevel out;
  walk_age(s, out);
  return out;
}

std::string upper_age(std::string_view w) {
  std::string out(w);
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// Words with byte positions.
struct ByteWord {
  std::string text;
  std::size_t start, end;
  bool after_dot;
};

std::vector<ByteWord> scan_bytes_age(std::string_view s) {
  std::vector<ByteWord> out;
  for (const auto& w : walk_age(s).words)
    out.push_back(ByteWord{upper_age(s.substr(w.start, w.end - w.start)), w.start, w.end, after_dot_age(s, w.start)});
  return out;
}

// Appends the query with a LIMIT whose number (after the word ending at
// `end`) is above the cap lowered to it.
void append_capped_age(std::string& out, std::string_view query, std::size_t end) {
  std::size_t at = end;
  while (std::size_t n = space_len_age(query, at)) at += n;
  std::size_t e = at;
  while (e < query.size() && query[e] >= '0' && query[e] <= '9') ++e;
  std::uint64_t n = 0;
  if (e != at) {
    auto [p, ec] = std::from_chars(query.data() + at, query.data() + e, n);
    if (ec == std::errc() && p == query.data() + e && n > kMaxRows) {
      out.append(query.substr(0, at)).append(std::to_string(kMaxRows)).append(query.substr(e));
      return;
    }
  }
  out.append(query);
}

std::string cap_limit_after(std::string_view query, std::size_t end) {
  std::string out;
  append_capped_age(out, query, end);
  return out;
}

// Unicode trim with the common case first: ASCII white space taken off in
// place, the full rule only where a non-ASCII byte is left at an end.
std::string_view trim_age(std::string_view s) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t a = 0, b = s.size();
  while (a < b && ascii_space(s[a])) ++a;
  while (b > a && ascii_space(s[b - 1])) --b;
  s = s.substr(a, b - a);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return text::trim(s);
  return s;
}

// A fresh safety tag written over `tag`, whose room is kept.
void safety_tag_into(std::string& tag);

// The column name of the piece [from, to) of `s`: what follows its last AS.
std::string column_in(std::string_view s, const std::vector<Span>& words, std::size_t from, std::size_t to) {
  std::optional<std::size_t> after;
  for (const auto& w : words) {
    if (w.start < from) continue;
    if (w.end > to) break;
    if (w.kind == Kw::As && !after_dot_age(s, w.start, from)) after = w.end;
  }
  return std::string(trim_age(after ? s.substr(*after, to - *after) : s.substr(from, to - from)));
}

std::size_t chars_before_age(std::string_view s, std::size_t byte) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte && i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::vector<CypherWord> scan_words(std::string_view text) {
  std::vector<CypherWord> out;
  for (auto& w : scan_bytes_age(text))
    out.push_back(CypherWord{std::move(w.text), chars_before_age(text, w.start), chars_before_age(text, w.end), w.after_dot});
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

std::string graph_name(std::string_view project_id) {
  // A thread asks for the same project's name again and again.
  thread_local std::string last_id, last_name;
  if (!last_name.empty() && last_id == project_id) return last_name;
  std::string name = "kg_" + identifier_part(project_id, 51) + "_" + graph_util::sha256_hex(project_id).substr(0, 8);
  last_id.assign(project_id);
  last_name = name;
  return name;
}

std::string label_name(std::string_view name) {
  std::string l = identifier_part(name, 58);
  if (l.empty() || (l[0] >= '0' && l[0] <= '9')) l = "k_" + l;
  return l;
}

std::string safety_tag() {
  std::string tag;
  safety_tag_into(tag);
  return tag;
}

namespace {

void safety_tag_into(std::string& tag) {
  // Fresh random bytes for every tag, drawn from the system 512 tags at a
  // time.
  thread_local std::array<std::uint8_t, 4096> pool{};
  thread_local std::size_t used = pool.size();
  std::array<std::uint8_t, 8> b{};
  if (used == pool.size() && random::random_bytes(pool)) used = 0;
  if (used + b.size() <= pool.size()) {
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), b.size(), b.begin());
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), b.size(), std::uint8_t{0});
    used += b.size();
  } else {
    // Fall back to the clock: the tag only has to be absent from the query,
    // which the plan checks.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  static const char* hex = "0123456789abcdef";
  char out[18] = {'k', 'g'};
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 + 2 * i] = hex[b[i] >> 4];
    out[3 + 2 * i] = hex[b[i] & 15];
  }
  tag.assign(out, sizeof out);
}

}  // namespace

bool has_limit(std::string_view query) {
  for (const auto& w : walk_age(query).words)
    if (w.kind == Kw::Limit && !after_dot_age(query, w.start)) return true;
  return false;
}

std::string cap_limit(std::string_view query) {
  for (const auto& w : walk_age(query).words)
    if (w.kind == Kw::Limit && !after_dot_age(query, w.start)) return cap_limit_after(query, w.end);
  return std::string(query);
}

std::string column_name(std::string_view piece) { return column_in(piece, walk_age(piece).words, 0, piece.size()); }

Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit,
                               const std::string& tag) {
  const std::string_view q = trim_age(query);
  if (q.empty()) return fail(("type a Cypher query \u2014 an empty one has nothing to run."));
  if (q.find(';') != std::string_view::npos)
    return fail(("Cypher queries here may not contain ';' \u2014 one query per call."));
  if (q.find("$$") != std::string_view::npos)
    return fail((
        "Cypher queries here may not contain '$$' \u2014 it is reserved for how this endpoint quotes your query "
        "before sending it to Postgres."));
  // One walk of the query serves every step below: the write words, the
  // RETURN clause and its pieces, their names and the limit. Its lists are
  // the thread's own, kept for the next plan.
  thread_local TopLevel top;
  walk_age(q, top, /*keywords_only=*/true);
  const auto& words = top.words;
  // One pass over the keywords: a write refuses the query, the others mark
  // the RETURN clause and the limit.
  std::optional<std::size_t> from, to, first_after;
  std::optional<std::size_t> limit_end;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Span w = words[i];
    if (w.kind == Kw::None || after_dot_age(q, w.start)) continue;
    if (is_write(w.kind))
      return fail("Cypher queries here are read-only \u2014 '" + std::string(kKeywords[static_cast<int>(w.kind)]) +
                  "' is not allowed. Use the app's own write surfaces (or the explorer/MCP tools that write) to change "
                  "data.");
    if (!limit_end && w.kind == Kw::Limit) limit_end = w.end;
    if (!from) {
      if (w.kind == Kw::Return) {
        from = w.end;
        first_after = i + 1;
      }
      continue;
    }
    if (!to && (w.kind == Kw::Order || w.kind == Kw::Skip || w.kind == Kw::Limit || w.kind == Kw::Union)) to = w.start;
  }
  Plan p;
  p.limit = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), kMaxRows);
  if (!from)
    return fail(
        std::string("the query needs a RETURN clause \u2014 this endpoint has to know the result's shape up front."));
  std::size_t cfrom = *from;
  const std::size_t cto = to ? *to : q.size();
  if (*first_after < words.size() && words[*first_after].end <= cto && words[*first_after].kind == Kw::Distinct &&
      !after_dot_age(q, words[*first_after].start, cfrom))
    cfrom = words[*first_after].end;
  // The pieces between the clause's top-level commas, trimmed; empty ones
  // left out.
  thread_local std::vector<Span> pieces;
  pieces.clear();
  auto piece = [&](std::size_t a, std::size_t b) {
    const std::string_view t = trim_age(q.substr(a, b - a));
    if (t.empty()) return;
    const auto at = static_cast<std::size_t>(t.data() - q.data());
    pieces.push_back(Span{at, at + t.size()});
  };
  std::size_t at = cfrom;
  for (std::size_t c : top.commas) {
    if (c < cfrom) continue;
    if (c >= cto) break;
    piece(at, c);
    at = c + 1;
  }
  piece(at, cto);
  if (pieces.empty()) return fail(("the RETURN clause needs at least one value."));
  for (const auto& pc : pieces)
    if (q.substr(pc.start, pc.end - pc.start) == "*")
      return fail(("Cypher queries must name their columns \u2014 `RETURN *` is not supported."));
  p.columns.reserve(pieces.size());
  for (const auto& pc : pieces) p.columns.push_back(column_in(q, words, pc.start, pc.end));
  using namespace std::string_view_literals;
  p.graph = graph_name(project_id);
  std::string& sql = p.sql;
  sql.reserve(96 + p.graph.size() + 2 * tag.size() + q.size() + 24 * pieces.size());
  sql.append("SELECT * FROM cypher('"sv).append(p.graph).append("', $"sv).append(tag).append("$ "sv);
  // The query as it is sent: its limit above the cap lowered, or the
  // limit appended when it has none.
  const std::size_t sent_at = sql.size();
  if (limit_end) {
    append_capped_age(sql, q, *limit_end);
  } else {
    sql.append(q).append(" LIMIT "sv).append(std::to_string(p.limit));
    p.appended_limit = true;
  }
  if (std::string_view(sql).substr(sent_at).find(tag) != std::string_view::npos)
    return fail(("internal: a random safety tag collided with the query text \u2014 try again."));
  sql.append(" $"sv).append(tag).append("$) AS ("sv);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) sql.append(", "sv);
    sql.push_back('c');
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    sql.append(digits, static_cast<std::size_t>(end - digits)).append(" ag_catalog.agtype"sv);
  }
  sql.push_back(')');
  return p;
}

Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit) {
  // The thread's tag keeps its room from plan to plan.
  thread_local std::string tag;
  safety_tag_into(tag);
  return plan(project_id, query, limit, tag);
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

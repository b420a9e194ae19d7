// The scan, the plan and the read-back of the graph mirror's Cypher.
#include "kg/age/age.hpp"

#include <array>
#include <charconv>
#include <chrono>

#include "base/json/parse.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::age {

namespace {

bool word_char_age(unsigned char c) { return std::isalnum(c) || c == '_'; }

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

bool after_dot_age(std::string_view s, std::size_t at) {
  while (at > 0) {
    auto [c, start] = before_age(s, at);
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

// Words with byte positions; the same walk serves the comma split.
struct ByteWord {
  std::string text;
  std::size_t start, end;
  bool after_dot;
};

template <class OnTopLevel>
void walk_age(std::string_view s, OnTopLevel on_top) {
  bool single = false, dbl = false;
  long depth = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (single || dbl) {
      if (c == '\\' && i + 1 < s.size()) {
        i += 2;
        continue;
      }
      if ((single && c == '\'') || (dbl && c == '"')) single = dbl = false;
      ++i;
      continue;
    }
    if (c == '"') {
      dbl = true;
      ++i;
      continue;
    }
    if (c == '\'') {
      single = true;
      ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ')' || c == ']' || c == '}') {
      --depth;
      ++i;
      continue;
    }
    i = on_top(i, depth == 0);
  }
}

std::vector<ByteWord> scan_bytes_age(std::string_view s) {
  std::vector<ByteWord> out;
  walk_age(s, [&](std::size_t i, bool top) -> std::size_t {
    if (!top || !word_char_age(static_cast<unsigned char>(s[i]))) return i + 1;
    std::size_t e = i;
    while (e < s.size() && word_char_age(static_cast<unsigned char>(s[e]))) ++e;
    std::string w(s.substr(i, e - i));
    for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out.push_back(ByteWord{std::move(w), i, e, after_dot_age(s, i)});
    return e;
  });
  return out;
}

std::vector<std::string> split_commas_age(std::string_view s) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  walk_age(s, [&](std::size_t i, bool top) -> std::size_t {
    if (top && s[i] == ',') {
      pieces.emplace_back(s.substr(from, i - from));
      from = i + 1;
    }
    return i + 1;
  });
  pieces.emplace_back(s.substr(from));
  std::vector<std::string> kept;
  for (auto& p : pieces)
    if (auto t = text::trim(p); !t.empty()) kept.emplace_back(t);
  return kept;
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
  return "kg_" + identifier_part(project_id, 51) + "_" + graph_util::sha256_hex(project_id).substr(0, 8);
}

std::string label_name(std::string_view name) {
  std::string l = identifier_part(name, 58);
  if (l.empty() || (l[0] >= '0' && l[0] <= '9')) l = "k_" + l;
  return l;
}

std::string safety_tag() {
  std::array<std::uint8_t, 8> b{};
  if (!random::random_bytes(b)) {
    // Fall back to the clock: the tag only has to be absent from the query,
    // which the plan checks.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  static const char* hex = "0123456789abcdef";
  std::string tag = "kg";
  for (auto u : b) {
    tag.push_back(hex[u >> 4]);
    tag.push_back(hex[u & 15]);
  }
  return tag;
}

bool has_limit(std::string_view query) {
  for (const auto& w : scan_bytes_age(query))
    if (w.text == "LIMIT" && !w.after_dot) return true;
  return false;
}

std::string cap_limit(std::string_view query) {
  for (const auto& w : scan_bytes_age(query)) {
    if (w.text != "LIMIT" || w.after_dot) continue;
    std::size_t at = w.end;
    while (std::size_t n = space_len_age(query, at)) at += n;
    std::size_t e = at;
    while (e < query.size() && query[e] >= '0' && query[e] <= '9') ++e;
    if (e == at) return std::string(query);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(query.data() + at, query.data() + e, n);
    if (ec != std::errc() || p != query.data() + e || n <= kMaxRows) return std::string(query);
    return std::string(query.substr(0, at)) + "500" + std::string(query.substr(e));
  }
  return std::string(query);
}

std::string column_name(std::string_view piece) {
  std::optional<std::size_t> after;
  for (const auto& w : scan_bytes_age(piece))
    if (w.text == "AS" && !w.after_dot) after = w.end;
  return std::string(text::trim(after ? piece.substr(*after) : piece));
}

Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit,
                               const std::string& tag) {
  const std::string_view q = text::trim(query);
  if (q.empty()) return fail(("type a Cypher query \u2014 an empty one has nothing to run."));
  if (q.find(';') != std::string_view::npos)
    return fail(("Cypher queries here may not contain ';' \u2014 one query per call."));
  if (q.find("$$") != std::string_view::npos)
    return fail((
        "Cypher queries here may not contain '$$' \u2014 it is reserved for how this endpoint quotes your query "
        "before sending it to Postgres."));
  const auto words = scan_bytes_age(q);
  static constexpr std::string_view kWrites[] = {"CREATE", "MERGE", "SET",  "DELETE", "REMOVE",
                                                 "DROP",   "LOAD",  "CALL", "ALTER",  "COPY"};
  for (const auto& w : words) {
    if (w.after_dot) continue;
    for (auto k : kWrites)
      if (w.text == k)
        return fail("Cypher queries here are read-only \u2014 '" + w.text +
                               "' is not allowed. Use the app's own write surfaces (or the explorer/MCP tools that "
                               "write) to change data.");
  }
  Plan p;
  p.limit = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), kMaxRows);
  std::optional<std::size_t> from, to;
  for (const auto& w : words) {
    if (w.after_dot) continue;
    if (!from) {
      if (w.text == "RETURN") from = w.end;
      continue;
    }
    if (w.text == "ORDER" || w.text == "SKIP" || w.text == "LIMIT" || w.text == "UNION") {
      to = w.start;
      break;
    }
  }
  if (!from)
    return fail(
        std::string("the query needs a RETURN clause \u2014 this endpoint has to know the result's shape up front."));
  std::string_view clause = q.substr(*from, (to ? *to : q.size()) - *from);
  if (auto cw = scan_bytes_age(clause); !cw.empty() && cw[0].text == "DISTINCT" && !cw[0].after_dot)
    clause = clause.substr(cw[0].end);
  const auto pieces = split_commas_age(clause);
  if (pieces.empty()) return fail(("the RETURN clause needs at least one value."));
  for (const auto& piece : pieces)
    if (piece == "*")
      return fail(("Cypher queries must name their columns \u2014 `RETURN *` is not supported."));
  for (const auto& piece : pieces) p.columns.push_back(column_name(piece));
  std::string sent;
  if (has_limit(q)) {
    sent = cap_limit(q);
  } else {
    sent = std::string(q) + " LIMIT " + std::to_string(p.limit);
    p.appended_limit = true;
  }
  p.graph = graph_name(project_id);
  std::string decl;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) decl += ", ";
    decl += "c" + std::to_string(i) + " ag_catalog.agtype";
  }
  if (sent.find(tag) != std::string::npos)
    return fail(("internal: a random safety tag collided with the query text \u2014 try again."));
  p.sql = "SELECT * FROM cypher('" + p.graph + "', $" + tag + "$ " + sent + " $" + tag + "$) AS (" + decl + ")";
  return p;
}

Result<Plan> plan(std::string_view project_id, std::string_view query, std::uint64_t limit) {
  return plan(project_id, query, limit, safety_tag());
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

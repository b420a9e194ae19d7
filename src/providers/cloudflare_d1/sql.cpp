/*
 * Writes small pieces of SQL and inspects typed SQL by scanning characters, without a parser.
 * column_def builds on is_ident and quote_ident to turn a described column into a definition. For
 * typed scripts, split_statements comes first, because it removes comments; first_keyword,
 * has_placeholder and read_only_refusal have no notion of comments and expect one of its
 * statements. read_only_refusal joins the rest: it tests the first keyword, then the words that
 * bare_words finds outside quotes.
 */
#include "providers/cloudflare_d1/sql.hpp"

#include <array>

#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::d1 {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up belong to words, so a UTF-8 identifier such as éupdate stays whole and does
// not yield "update". The cast is needed because char may be signed.
bool word_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

// These spellings are what column_def writes, whatever case the caller used.
constexpr std::array<std::string_view, 6> kTypes = {"INTEGER", "REAL", "TEXT", "BLOB", "NUMERIC", "ANY"};

// Keywords that change a database or reach outside it.
constexpr std::array<std::string_view, 11> kChanging = {"insert", "update", "delete", "replace", "create", "drop",
                                                        "alter",  "attach", "detach", "vacuum",  "reindex"};
// Pragmas that only read, also when given an argument in parentheses.
constexpr std::array<std::string_view, 12> kReadingPragmas = {
    "table_info",       "table_xinfo",     "index_list",  "index_info",     "index_xinfo",   "foreign_key_list",
    "foreign_key_check", "integrity_check", "quick_check", "table_list",     "function_list", "collation_list"};

// Moves at past white space, decoding whole code points so that non-ASCII spaces count too; it
// stops at the end or at bytes that do not decode.
std::string_view leading_space(std::string_view s, std::size_t& at) {
  while (at < s.size()) {
    auto d = text::decode_step(s.substr(at));
    if (d.len == 0 || !text::is_whitespace(d.cp)) break;
    at += d.len;
  }
  return s.substr(at);
}

// The words of a statement outside quoted text and quoted identifiers
// ('…', "…", `…`, […]), lower-cased, with the marks "=" and "(" as words.
std::vector<std::string> bare_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      ++i;
      while (i < s.size()) {
        if (s[i] == close) {
          // A doubled quote is an escaped one and does not end the text: 'it''s' is skipped as a
          // whole. Brackets have no such escape.
          if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      // Steps over the closing mark. For unclosed text i ends one past the size, which the loop
      // condition still handles.
      ++i;
      continue;
    }
    if (word_char(c)) {
      // Takes the longest run, so updated_at is one word and never matches "update".
      std::size_t j = i;
      while (j < s.size() && word_char(s[j])) ++j;
      out.push_back(text::ascii_lower(s.substr(i, j - i)));
      i = j;
      continue;
    }
    if (c == '=' || c == '(') out.emplace_back(1, c);
    ++i;
  }
  return out;
}

}  // namespace

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool is_ident(std::string_view s) {
  // The size test comes first because s[0] below needs a character. The limit counts bytes.
  if (s.empty() || s.size() > 128) return false;
  if (!ascii_letter(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1))
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  return true;
}

// Checks name, then type, then default, and the first failure is the answer. The primary_key
// argument decides on PRIMARY KEY; c.pk is not read here.
Result<std::string, SqlRefusal> column_def(const DdlColumn& c, bool primary_key) {
  if (!is_ident(c.name)) return std::unexpected(SqlRefusal{400, "invalid column name: " + c.name});
  std::string_view type;
  for (auto t : kTypes)
    if (text::ascii_iequals(c.type, t)) {
      // Keeps the table's own text, so the type written is one of kTypes and not the caller's
      // string: "TeXt" becomes TEXT.
      type = t;
      break;
    }
  if (type.empty()) return std::unexpected(SqlRefusal{400, "unsupported column type: " + c.type});
  std::string out = quote_ident(c.name) + " " + std::string(type);
  if (primary_key) out += " PRIMARY KEY";
  if (c.notnull) out += " NOT NULL";
  // A primary key is unique already, so UNIQUE would be redundant.
  if (c.unique && !primary_key) out += " UNIQUE";
  // An absent default writes no clause, while a JSON null writes DEFAULT NULL.
  if (c.default_value) {
    const json::Value& d = *c.default_value;
    std::string literal;
    if (d.is_null()) {
      literal = "NULL";
    } else if (d.is_bool()) {
      // SQLite stores booleans as the integers 1 and 0.
      literal = d.as_bool() ? "1" : "0";
    } else if (d.is_number()) {
      literal = json::write(d);
    } else if (d.is_string()) {
      literal = "'";
      for (char ch : d.as_string()) {
        // Doubling the quote keeps the value inside the literal: it's becomes 'it''s'.
        if (ch == '\'') literal += '\'';
        literal += ch;
      }
      literal += "'";
    } else {
      return std::unexpected(SqlRefusal{400, "a DDL default must be a string, number, boolean, or null"});
    }
    out += " DEFAULT " + literal;
  }
  return out;
}

std::vector<std::string> split_statements(std::string_view s) {
  std::vector<std::string> out;
  std::string buf;
  // Trims what has gathered and drops it if blank, so ";;  ;" yields no statements.
  auto flush = [&] {
    std::string_view t = text::trim(buf);
    if (!t.empty()) out.emplace_back(t);
    buf.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      buf += c;
      ++i;
      while (i < s.size()) {
        buf += s[i];
        if (s[i] == c) {
          // A doubled quote is copied as both characters and the text goes on; a single one closes
          // it. Unclosed text runs to the end of the script, semicolons included.
          if (i + 1 < s.size() && s[i + 1] == c) {
            buf += c;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const auto nl = s.find('\n', i);
      // Stops at the newline, not after it, so the newline is copied next and still separates the
      // words around the comment.
      i = nl == std::string_view::npos ? s.size() : nl;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      buf += ' ';  // the comment still separates what stands on its two sides
      continue;
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    buf += c;
    ++i;
  }
  // The last statement may have no semicolon after it.
  flush();
  return out;
}

// Only white space or "(" ends the word: "SELECT* from t" gives "select*", which
// is_read_only_keyword does not accept, and "(select 1)" gives an empty string.
std::string first_keyword(std::string_view statement) {
  std::size_t at = 0;
  std::string_view rest = leading_space(statement, at);
  std::size_t end = 0;
  while (end < rest.size()) {
    if (rest[end] == '(') break;
    auto d = text::decode_step(rest.substr(end));
    if (d.len == 0 || text::is_whitespace(d.cp)) break;
    end += d.len;
  }
  return text::to_lower(rest.substr(0, end));
}

bool is_read_only_keyword(std::string_view w) {
  return w == "select" || w == "with" || w == "pragma" || w == "explain" || w == "values";
}

bool has_placeholder(std::string_view statement) {
  bool in_single = false, in_double = false;
  // Each quote flips its flag unless the other kind is open. A doubled quote flips twice, so after
  // 'it''s' the scan is outside again.
  for (char c : statement) {
    if (c == '"' && !in_single) in_double = !in_double;
    else if (c == '\'' && !in_double) in_single = !in_single;
    else if (c == '?' && !in_single && !in_double) return true;
  }
  return false;
}

std::optional<std::string> read_only_refusal(std::string_view statement) {
  const std::string first = first_keyword(statement);
  if (!is_read_only_keyword(first)) return "read-only mode refuses this statement (starts with '" + first + "')";
  const std::vector<std::string> words = bare_words(statement);
  // Looks at every word, since "with x as (select 1) delete from t" starts with a reading keyword.
  for (std::size_t i = 0; i < words.size(); ++i)
    for (auto k : kChanging)
      // replace( is the text function, not the statement.
      if (words[i] == k && !(k == "replace" && i + 1 < words.size() && words[i + 1] == "("))
        return "read-only mode refuses this statement (it holds '" + words[i] + "')";
  // A pragma sets a value with "=" or, for most pragmas, with an argument
  // in parentheses; the listing pragmas read with one.
  if (first == "pragma")
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "=") return std::string("read-only mode refuses this statement (it holds '=')");
      if (words[i] == "(") {
        const std::string& name = i > 0 ? words[i - 1] : words[i];
        bool reading = false;
        for (auto p : kReadingPragmas) reading = reading || name == p;
        if (!reading) return std::string("read-only mode refuses this statement (it holds '(')");
      }
    }
  return std::nullopt;
}

}  // namespace rez::d1

// Text scanning tools of the structure parsers: masking comments and quoted
// text without moving a line, the line that closes a brace block, the
// bounded TOML reader and the top-level keys sentence.
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include "app_scan/parsers/parsers.hpp"
#include "base/json/relaxed.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

// Larger input is turned away before the TOML parser sees it.
constexpr std::size_t kToolsMaxTomlBytes = 2000000;

bool tools_contains(const std::vector<char32_t>& v, char32_t c) { return std::find(v.begin(), v.end(), c) != v.end(); }

// Converts a TOML tree by recursion through tables and arrays. JSON has no date or time type, so
// those values are printed to a stream and kept as strings.
json::Value tools_toml_to_json(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    json::Object o;
    for (const auto& [k, v] : *t) o.push_back(std::string(k.str()), tools_toml_to_json(v));
    return o;
  }
  if (const auto* a = n.as_array()) {
    json::Array out;
    for (const auto& v : *a) out.push_back(tools_toml_to_json(v));
    return out;
  }
  if (const auto* s = n.as_string()) return json::Value(s->get());
  if (const auto* i = n.as_integer()) return json::Value(static_cast<long long>(i->get()));
  if (const auto* f = n.as_floating_point()) return json::Value(f->get());
  if (const auto* b = n.as_boolean()) return json::Value(b->get());
  std::ostringstream os;
  if (const auto* d = n.as_date()) os << d->get();
  else if (const auto* tm = n.as_time()) os << tm->get();
  else if (const auto* dt = n.as_date_time()) os << dt->get();
  return json::Value(os.str());
}

}  // namespace

// Walks the joined text as a state machine and writes spaces over whatever is to be hidden, giving
// as many lines as it got. A hidden character of several bytes becomes one space, so byte columns
// can shift after it while line numbers hold.
std::vector<std::string> mask_comments_and_strings(const std::vector<std::string>& lines, const MaskOptions& o) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  enum class St { Code, LineComment, BlockComment, Triple, Quote } st = St::Code;
  char32_t quote = 0;
  bool kept = false;
  std::string out;
  out.reserve(joined.size());
  std::string_view s(joined);
  std::size_t i = 0;
  // Returns 0 past the end, so the look-ahead tests below need no bounds check.
  auto at = [&](std::size_t pos) -> char32_t { return pos < s.size() ? text::decode_step(s.substr(pos)).cp : 0; };
  // A length of at least 1 keeps the main loop moving when a decode step reports none.
  auto len_at = [&](std::size_t pos) -> std::size_t {
    std::size_t n = text::decode_step(s.substr(pos)).len;
    return n ? n : 1;
  };
  auto triple_at = [&](std::size_t pos) { return s.compare(pos, 3, "\"\"\"") == 0; };
  while (i < s.size()) {
    char32_t c = at(i);
    std::size_t n = len_at(i);
    std::string_view raw = s.substr(i, n);
    // Newlines are handled ahead of the states, so they survive in all of them. A line comment or
    // an unclosed quote ends here, while block comments and triple quotes carry on to the next
    // line.
    if (c == U'\n') {
      out += '\n';
      if (st == St::LineComment || st == St::Quote) st = St::Code;
      i += n;
      continue;
    }
    switch (st) {
      case St::Code:
        if (c == U'#' && o.hash_comments) {
          out += ' ';
          st = St::LineComment;
        } else if (c == U'-' && at(i + 1) == U'-' && o.dash_comments) {
          out += "  ";
          st = St::LineComment;
          // Steps over the first of the two characters, and the shared i += n below steps over the
          // second. The two spaces written match them.
          ++i;
        } else if (c == U'/' && at(i + 1) == U'/' && o.slash_comments) {
          out += "  ";
          st = St::LineComment;
          ++i;
        } else if (c == U'/' && at(i + 1) == U'*' && o.block_comments) {
          out += "  ";
          st = St::BlockComment;
          ++i;
        } else if (c == U'"' && o.triple_quotes && triple_at(i)) {
          // Triple quotes are tested before single ones. Otherwise three quotes would be read as
          // an empty string followed by an opening quote.
          out += "   ";
          st = St::Triple;
          i += 2;
        } else if (tools_contains(o.blanked_quotes, c) || tools_contains(o.kept_quotes, c)) {
          // The quote marks are written out even when the content is blanked, so patterns can
          // still see where a string stood.
          out += raw;
          st = St::Quote;
          quote = c;
          kept = tools_contains(o.kept_quotes, c);
        } else {
          out += raw;
        }
        i += n;
        break;
      case St::LineComment:
        out += ' ';
        i += n;
        break;
      case St::BlockComment:
        if (c == U'*' && at(i + 1) == U'/') {
          out += "  ";
          st = St::Code;
          i += 2;
        } else {
          out += ' ';
          i += n;
        }
        break;
      case St::Triple:
        if (c == U'"' && triple_at(i)) {
          out += "   ";
          st = St::Code;
          i += 3;
        } else {
          out += ' ';
          i += n;
        }
        break;
      case St::Quote:
        // The character after a backslash is consumed with it, so an escaped quote does not close
        // the string. A newline is left for the top of the loop, which must see it to end the
        // quote.
        if (c == U'\\' && !o.doubled_quote_escape) {
          out += kept ? raw : std::string_view(" ");
          i += n;
          if (i < s.size() && s[i] != '\n') {
            std::size_t m = len_at(i);
            out += kept ? s.substr(i, m) : std::string_view(" ");
            i += m;
          }
        } else if (c == quote && o.doubled_quote_escape && at(i + n) == quote) {
          // A doubled quote stands for one quote inside the literal, so both are consumed and the
          // state stays Quote.
          if (kept) {
            out += raw;
            out += raw;
          } else {
            out += "  ";
          }
          i += 2 * n;
        } else if (c == quote) {
          out += raw;
          st = St::Code;
          i += n;
        } else {
          out += kept ? raw : std::string_view(" ");
          i += n;
        }
        break;
    }
  }
  std::vector<std::string> result;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = out.find('\n', pos);
    result.push_back(out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Splitting empty output yields one empty line, so empty input is restored to no lines here.
  if (lines.empty()) result.clear();
  return result;
}

// Counts braces from start and returns the index of the line where they balance. With no opening
// brace on the start line or the four after it, start itself is returned: from 10, the search
// gives up at 14. If the lines run out first, the last index is returned. Braces in strings count
// too, so callers pass blanked lines.
std::size_t block_end_line(const std::vector<std::string>& lines, std::size_t start) {
  long total = 0;
  bool seen = false;
  for (std::size_t i = start; i < lines.size(); ++i) {
    for (char c : lines[i]) {
      if (c == '{') {
        ++total;
        seen = true;
      } else if (c == '}') {
        --total;
      }
    }
    if (seen && total <= 0) return i;
    if (!seen && i >= start + 4) return start;
  }
  return lines.empty() ? 0 : std::max(start, lines.size() - 1);
}

bool nesting_too_deep(std::string_view text) { return json::nesting_too_deep(text); }

std::optional<json::Value> read_toml_bounded(std::string_view text) {
  // Size and nesting are tested first because parsing and the recursive conversion cost more with
  // both.
  if (text.size() > kToolsMaxTomlBytes || nesting_too_deep(text)) return std::nullopt;
  // Removes a UTF-8 byte order mark so that parsing starts at the first key.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    toml::table t = toml::parse(text);
    return tools_toml_to_json(t);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// A null pointer or a value that is not an object gives an empty list, so callers can pass the
// result of a lookup directly.
std::vector<std::string> toml_table_keys(const json::Value* v) {
  std::vector<std::string> keys;
  if (!v || !v->is_object()) return keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  return keys;
}

std::string top_level_keys_sentence(std::string_view format, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::string(format) + " file with no top-level keys.";
  return std::string(format) + " config with top-level keys " + join_limited(keys, 8) + ".";
}

}  // namespace rez::parsers

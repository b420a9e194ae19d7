/*
 * Converts text between a template's form, which holds placeholder tokens, and a project's form,
 * which holds the real name and title. Filling runs through fill_tokens, and title_for_path
 * escapes a title for the kind of file that will hold it. For the way back, name_suffixes gathers
 * from template text the kind of list that insert_name_placeholders and tokenize_text take. Other
 * functions resolve option blocks, condense output and failure reports to one line, and rewrite
 * older paths. No state is kept between calls; results are returned, except where a JSON entry or
 * the caller's list is changed in place.
 */
#include "ui/templates/tokens.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/json/write.hpp"
#include "base/text/glob.hpp"
#include "base/text/text.hpp"

namespace rez::templates {

// Works on the lower-cased bytes, so "My-App" gives "my_app" and "2048" gives "_2048". An empty
// name stays empty.
std::string package_name(std::string_view name) {
  std::string lower = text::to_lower(name);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" for the whole character, however many bytes it takes.
    std::size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // The length comes from the lead byte alone: 0xC3 means two bytes, so "é" gives one "_". A
    // sequence cut off at the end moves i past the size, which just ends the loop.
    out += '_';
    i += len;
  }
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

// The passes run one after another over the whole text, so their order matters: the title goes in
// last, and token text inside a title is therefore not expanded by a later pass.
std::string fill_tokens(std::string_view t, std::string_view name, std::string_view title) {
  std::string out = text::replace_all(t, kNameToken, name);
  out = text::replace_all(out, kPkgToken, package_name(name));
  return text::replace_all(out, kTitleToken, title);
}

namespace {

// Since "-" and "_" count, "demo" is not a whole word in "demo-app". Bytes of non-ASCII characters
// do not count, so a word next to an accented letter is still whole.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string replace_whole_word(std::string_view t, std::string_view word, std::string_view replacement) {
  // This also stops an empty word, which find would match at the same position again and again
  // without the loop advancing.
  if (word.size() <= 2) return std::string(t);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = t.find(word); at != std::string_view::npos; at = t.find(word, at)) {
    const std::size_t end = at + word.size();
    const bool whole = (at == 0 || !is_word_char(t[at - 1])) && (end == t.size() || !is_word_char(t[end]));
    if (!whole) {
      // Moves on by one byte, not by the word's length, so an overlapping match is still found:
      // for "go go" in "xgo go go" the match at 1 fails because of the "x", and the one at 4 is
      // replaced.
      ++at;
      continue;
    }
    out.append(t.substr(from, at - from));
    out.append(replacement);
    // `from` marks the start of the text not yet copied. The neighbour checks read `t`, not `out`,
    // so inserted text never affects them.
    from = at = end;
  }
  out.append(t.substr(from));
  return out;
}

std::string insert_name_placeholders(std::string_view t, std::string_view name, const std::vector<std::string>& suffixes) {
  std::string out(t);
  // With an empty name, each bare suffix in the text would gain a token.
  if (name.empty()) return out;
  for (const auto& suffix : suffixes)
    out = text::replace_all(out, std::string(name) + suffix, std::string(kNameToken) + suffix);
  return out;
}

std::string tokenize_text(std::string_view t, std::string_view name, std::string_view title,
                          const std::vector<std::string>& suffixes) {
  std::string out(t);
  // The suffixed forms need their own passes because "-" and "_" are word characters: with the
  // name "demo", the bare-name pass skips "demo-ui", and only the suffix "-ui" turns it into
  // "__rez_name__-ui".
  if (!name.empty())
    for (const auto& suffix : suffixes)
      out = replace_whole_word(out, std::string(name) + suffix, std::string(kNameToken) + suffix);
  // An empty name or title is harmless here, as replace_whole_word ignores words that short. When
  // the title equals the name, the name token wins because its pass runs first.
  out = replace_whole_word(out, name, kNameToken);
  return replace_whole_word(out, title, kTitleToken);
}

std::vector<std::string> name_suffixes(std::string_view t) {
  std::vector<std::string> out;
  for (std::size_t at = t.find(kNameToken); at != std::string_view::npos; at = t.find(kNameToken, at + 1)) {
    const std::size_t from = at + kNameToken.size();
    if (from >= t.size() || (t[from] != '-' && t[from] != '_')) continue;
    // In "__rez_name__-ui.ts" the token takes 12 bytes, so from is 12, end stops at the "." at 15,
    // and the suffix is "-ui".
    std::size_t end = from + 1;
    while (end < t.size() && is_word_char(t[end])) ++end;
    if (end - from < 2) continue;
    std::string suffix(t.substr(from, end - from));
    if (std::find(out.begin(), out.end(), suffix) == out.end()) out.push_back(std::move(suffix));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Backslashes must be doubled first; otherwise the ones added in front of quotes would be doubled
// too.
std::string escape_double_quoted(std::string_view t) {
  return text::replace_all(text::replace_all(t, "\\", "\\\\"), "\"", "\\\"");
}

// The control characters and "$" come after the backslash step for the same reason: their new
// backslashes must stay single.
std::string escape_string_literal(std::string_view t, bool dollar) {
  std::string out = escape_double_quoted(t);
  out = text::replace_all(out, "\n", "\\n");
  out = text::replace_all(out, "\r", "\\r");
  out = text::replace_all(out, "\t", "\\t");
  if (dollar) out = text::replace_all(out, "$", "\\$");
  return out;
}

std::string title_for_path(std::string_view path, std::string_view title) {
  const std::size_t dot = path.rfind('.');
  // Without a dot the whole path is taken as the kind, and it usually matches no list, leaving the
  // title unchanged.
  std::string kind(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : kind)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto in = [&](std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  // The longest kind listed below, "pbxproj", has 7 characters. A longer kind added to a list
  // would never be reached unless this limit grows.
  if (kind.empty() || kind.size() > 7) return std::string(title);
  if (in({"ts", "tsx", "js", "mjs", "cjs", "json", "jsonc"})) return json_escape_inner(title);
  if (in({"md", "html", "htm", "svg", "xml", "plist"})) {
    // "&" goes first, or the "&" of "&lt;" and the other entities would be escaped again.
    std::string out = text::replace_all(title, "&", "&amp;");
    out = text::replace_all(out, "<", "&lt;");
    out = text::replace_all(out, ">", "&gt;");
    return text::replace_all(out, "\"", "&quot;");
  }
  if (kind == "rs") return escape_double_quoted(title);
  if (in({"c", "h", "cc", "cpp", "hpp", "java", "swift", "yaml", "yml", "pbxproj"}))
    return escape_string_literal(title, false);
  // In Kotlin and Groovy double-quoted strings a "$" starts interpolation, so it is escaped as
  // well.
  if (in({"kt", "kts", "gradle"})) return escape_string_literal(title, true);
  return std::string(title);
}

Result<std::string> apply_option_blocks(std::string_view t, const std::map<std::string, bool>& options) {
  static constexpr std::string_view kPrefix = "// rez:option:";
  std::string out;
  std::optional<std::string> open;
  bool keep = true;
  for (std::size_t at = 0; at < t.size();) {
    std::size_t nl = t.find('\n', at);
    // The line keeps its line feed, so kept text is copied byte for byte, including a last line
    // without one.
    const std::size_t end = nl == std::string_view::npos ? t.size() : nl + 1;
    const std::string_view line = t.substr(at, end - at);
    at = end;
    const std::string_view trimmed = text::trim(line);
    // Markers are checked before `keep`, so a broken marker inside a dropped block still fails. A
    // line with the prefix but neither ending is treated as ordinary text.
    if (trimmed.starts_with(kPrefix)) {
      const std::string_view rest = trimmed.substr(kPrefix.size());
      if (rest.ends_with(":start")) {
        const std::string name(rest.substr(0, rest.size() - 6));
        if (open)
          return fail("rez:option:" + name + ":start appears while a rez:option:" + *open +
                      ":start block is still open — blocks may not nest");
        auto it = options.find(name);
        if (it == options.end())
          return fail("rez:option:" + name +
                      ":start references an option this template's manifest does not declare in `options`");
        open = name;
        keep = it->second;
        continue;
      }
      if (rest.size() >= 4 && rest.ends_with(":end")) {
        const std::string name(rest.substr(0, rest.size() - 4));
        if (!open) return fail("rez:option:" + name + ":end has no matching :start");
        if (name != *open)
          return fail("rez:option:" + name + ":end does not match the open rez:option:" + *open + ":start");
        open.reset();
        keep = true;
        continue;
      }
    }
    if (keep) out.append(line);
  }
  if (open) return fail("rez:option:" + *open + ":start is never closed with a matching :end");
  return out;
}

std::string output_tail(std::string_view t) {
  std::vector<std::string_view> lines;
  const std::string_view all = text::trim(t);
  // When no line feed is left, nl becomes the size and at becomes size + 1, which ends the loop;
  // this also covers empty input.
  for (std::size_t at = 0; at <= all.size();) {
    std::size_t nl = std::min(all.find('\n', at), all.size());
    std::string_view line = all.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) lines.push_back(line);
    at = nl + 1;
  }
  // The size check keeps end() - 6 from pointing before the first element. With 8 lines, the first
  // 2 go.
  if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    out.append(l);
  }
  return out;
}

// Tries the sources in order: the "problems" list, then the error's message, then "text", then a
// fixed phrase. Problems with code "E1" and message "bad", and with no code and message "x", give
// "E1: bad; problem: x".
std::string engine_failure_reason(const json::Value& report) {
  if (!report.is_object()) return "no reason given";
  if (const json::Value* problems = report.find("problems"); problems && problems->is_array()) {
    std::string joined_entries;
    for (const auto& p : problems->as_array()) {
      const json::Value* message = p.is_object() ? p.find("message") : nullptr;
      std::optional<std::string> text_of;
      if (message && message->is_string()) text_of = message->as_string();
      else if (message && message->is_object())
        if (const json::Value* en = message->find("en"); en && en->is_string()) text_of = en->as_string();
      // Past this point p is known to be an object, since only an object can have set text_of, so
      // looking up "code" is valid. A list with no usable message falls through to the next
      // source.
      if (!text_of) continue;
      const json::Value* code = p.find("code");
      if (!joined_entries.empty()) joined_entries += "; ";
      joined_entries += (code && code->is_string() ? code->as_string() : std::string("problem")) + ": " + *text_of;
    }
    if (!joined_entries.empty()) return joined_entries;
  }
  const json::Value* error = report.find("error");
  const json::Value* message = error && error->is_object() ? error->find("message") : nullptr;
  if (message && message->is_string()) return std::string(text::trim(message->as_string()));
  if (const json::Value* t = report.find("text"); t && t->is_string()) return std::string(text::trim(t->as_string()));
  return "no reason given";
}

std::string placeholder_ref(std::string_view name) { return "${" + std::string(name) + "}"; }

std::string css_declaration(std::string_view name, std::string_view value) {
  return "  " + std::string(name) + ": " + std::string(value) + ";";
}

std::string export_line(std::string_view name) { return "export: " + std::string(name); }

std::string call_arg_line(std::string_view arg) { return "  " + std::string(arg) + ",\n"; }

std::string generated_call(std::string_view name, std::string_view function, const std::vector<std::string>& args) {
  const std::string head = "const " + std::string(name) + " = " + std::string(function) + "(";
  std::string one = head;
  for (std::size_t i = 0; i < args.size(); ++i) one += (i ? ", " : "") + args[i];
  one += ");";
  // The limit counts bytes, including ");" but not the line feed.
  if (one.size() <= 80) return one + "\n";
  std::string out = head + "\n";
  for (const auto& a : args) out += call_arg_line(a);
  return out + ");\n";
}

// Edits the entry in place and removes one prefix only: "repo/repo/a" becomes "repo/a". An entry
// without a string "path" is left alone.
bool strip_repo_prefix(json::Value& entry) {
  json::Value* path = entry.is_object() ? entry.as_object().find("path") : nullptr;
  if (!path || !path->is_string() || !path->as_string().starts_with("repo/")) return false;
  *path = json::Value(path->as_string().substr(5));
  return true;
}

std::optional<std::string> legacy_path(std::string_view path) {
  if (path == ".mossgate/rez/bundle.json") return std::string("bundle.json");
  if (path == ".mossgate/rez/preset.json") return std::string("preset.json");
  static constexpr std::pair<std::string_view, std::string_view> kFolders[] = {
      {".mossgate/rez/artifacts/", "artifacts/"},
      {".mossgate/rez/skills/", "skills/"},
      {".mossgate/skills/", "skills/"},
      {".mossgate/rez/docs/", "docs/"},
  };
  // No prefix in the table begins with another, so its order does not matter. Both skills folders
  // map to "skills/", so two old paths can end up with the same new one.
  for (const auto& [from, to] : kFolders)
    if (path.size() > from.size() && path.starts_with(from)) return std::string(to) + std::string(path.substr(from.size()));
  return std::nullopt;
}

bool rewrite_legacy_path(json::Value& entry) {
  json::Value* path = entry.is_object() ? entry.as_object().find("path") : nullptr;
  if (!path || !path->is_string()) return false;
  bool changed = false;
  if (auto moved = legacy_path(path->as_string())) {
    *path = json::Value(std::move(*moved));
    changed = true;
  }
  // The call stands left of || so that it runs even after a move. A moved path never starts with
  // "repo/", so at most one of the two steps changes an entry.
  return strip_repo_prefix(entry) || changed;
}

bool has_variable(const std::map<std::string, std::string>& variables, std::string_view name) {
  // The map's default comparison takes only std::string keys, hence the copy of the name.
  return variables.find(std::string(name)) != variables.end();
}

std::optional<std::string> var_line(const std::map<std::string, std::string>& values, std::string_view name) {
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  return it->first + ": " + it->second;
}

bool entry_is(const std::pair<std::string, std::string>& entry, std::string_view first, std::string_view second) {
  return entry.first == first && entry.second == second;
}

// An empty query matches every name.
bool name_contains(std::string_view name, std::string_view lowered_query) {
  return text::to_lower(name).find(lowered_query) != std::string::npos;
}

// `matched` is appended to and never cleared, so calls for several paths can share one list, and a
// pattern may then appear in it more than once.
bool first_matching_pattern(const std::vector<std::string>& patterns, std::string_view path,
                            std::vector<std::string>& matched) {
  for (const auto& pattern : patterns)
    if (text::glob_match(pattern, path)) {
      matched.push_back(pattern);
      return true;
    }
  return false;
}

std::optional<BrandValue> brand_value(const std::map<std::string, std::string>& values, std::string_view name,
                                      std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  return BrandValue{std::string(name), it->first, it->second};
}

// Takes the quoted form and cuts off its first and last byte. The size check keeps size() - 2 from
// wrapping around.
std::string json_escape_inner(std::string_view t) {
  std::string q = json::quote(t);
  if (q.size() < 2) return "";
  return q.substr(1, q.size() - 2);
}

}  // namespace rez::templates

// The stories-file check, least form, and the story name and id rules.
#include "ui/component_harness/stories.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/text/text.hpp"

namespace rez::component_harness {

namespace {

bool id_punctuation(char32_t c) {
  static const std::u32string kSet = U" \u2019\u2013\u2014\u2015\u2032\u00bf'`~!@#$%^&*()_|+-=?;:\",.<>{}[]\\/";
  return kSet.find(c) != std::u32string::npos;
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return lower(c) || upper(c); }

// The index of the `}` that closes the `{` at `open`, or npos.
std::size_t group_close(std::string_view s, std::size_t open) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') quote = c;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::uint64_t line_at(std::string_view s, std::size_t at) {
  return 1 + static_cast<std::uint64_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(at, s.size())), '\n'));
}

}  // namespace

std::string sanitize_id_part(std::string_view in) {
  const std::string lowered = text::to_lower(in);
  std::string out;
  std::string_view rest(lowered);
  while (!rest.empty()) {
    // One scalar value at a time: its bytes are copied or become '-'.
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(rest[0]);
    if (b >= 0xf0) len = 4;
    else if (b >= 0xe0) len = 3;
    else if (b >= 0xc0) len = 2;
    len = std::min(len, rest.size());
    std::u32string one;
    {
      char32_t cp = 0;
      if (len == 1) cp = b;
      else {
        cp = b & (0x3f >> (len - 1));
        for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(rest[i]) & 0x3f);
      }
      if (id_punctuation(cp)) {
        if (out.empty() || out.back() != '-') out += '-';
      } else {
        out.append(rest.substr(0, len));
      }
    }
    rest.remove_prefix(len);
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string story_name_from_export(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '_' || c == '-' || c == '.') c = ' ';
  std::string a;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && s[i - 1] != '\n' && upper(s[i]) && i + 1 < s.size() && lower(s[i + 1]) && !a.empty() && a.back() != ' ')
      a += ' ';
    a += s[i];
  }
  std::string b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0 && ((lower(a[i - 1]) && upper(a[i])) || (alpha(a[i - 1]) && digit(a[i])) || (digit(a[i - 1]) && alpha(a[i]))))
      b += ' ';
    b += a[i];
  }
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    if ((i == 0 || b[i - 1] == ' ') && lower(c)) c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return std::string(text::trim(out));
}

std::string story_id_lenient(std::string_view title, std::string_view name) {
  return sanitize_id_part(title) + "--" + sanitize_id_part(name);
}

Result<StoriesFile, StoriesProblem> check_story_file(std::string_view path, std::string_view source,
                                                     std::optional<std::string_view> fallback_title) {
  auto problem = [&](std::string message, std::uint64_t line = 1) {
    return std::unexpected(StoriesProblem{std::string(path), std::move(message), line});
  };
  static const re2::RE2 default_object(R"(\bexport\s+default\s*\{)");
  static const re2::RE2 default_name(R"(\bexport\s+default\s+([A-Za-z_$][A-Za-z0-9_$]*))");
  const re2::StringPiece src(source.data(), source.size());
  std::size_t open = std::string_view::npos;
  re2::StringPiece m;
  std::string ident;
  if (re2::RE2::PartialMatch(src, "(" + default_object.pattern() + ")", &m)) {
    open = static_cast<std::size_t>(m.data() - source.data()) + m.size() - 1;
  } else if (re2::RE2::PartialMatch(src, default_name, &ident)) {
    const re2::RE2 decl("(\\b(?:const|let|var)\\s+" + ident + "\\b[^=;]*=\\s*)(\\{)?");
    re2::StringPiece head, brace;
    if (!re2::RE2::PartialMatch(src, decl, &head, &brace))
      return problem("the default export '" + ident + "' is not declared in this file");
    if (brace.empty()) return problem("the default export '" + ident + "' is not an object literal");
    open = static_cast<std::size_t>(brace.data() - source.data());
  } else if (source.find("export default") != std::string_view::npos) {
    return problem("the default export is not an object literal");
  } else {
    return problem("the file has no default export (the meta: `export default { title: … }`)");
  }
  const auto close = group_close(source, open);
  const std::string_view meta = source.substr(open, close == std::string_view::npos ? source.npos : close - open + 1);
  StoriesFile out;
  out.path = std::string(path);
  static const re2::RE2 title_re(R"re(\btitle\s*:\s*(?:"([^"\n]*)"|'([^'\n]*)'))re");
  std::string dq, sq;
  if (re2::RE2::PartialMatch(re2::StringPiece(meta.data(), meta.size()), title_re, &dq, &sq) &&
      !text::trim(dq.empty() ? sq : dq).empty())
    out.title = dq.empty() ? sq : dq;
  else if (fallback_title)
    out.title = std::string(*fallback_title);
  else
    return problem("the meta has no literal `title` (a library's stories are titled `<set>/<Name>`)", line_at(source, open));
  if (sanitize_id_part(out.title).empty())
    return problem("the title '" + out.title + "' must include a letter or a digit", line_at(source, open));
  static const re2::RE2 component_re(R"(\bcomponent\s*:\s*([A-Za-z_$][A-Za-z0-9_$.]*))");
  std::string component;
  if (re2::RE2::PartialMatch(re2::StringPiece(meta.data(), meta.size()), component_re, &component)) out.component = component;
  static const re2::RE2 export_re(R"(\bexport\s+(?:(?:const|let|var)\s+|function\s*\*?\s*|class\s+)([A-Za-z_$][A-Za-z0-9_$]*))");
  re2::StringPiece rest = src;
  std::string name;
  std::set<std::string> seen;
  while (re2::RE2::FindAndConsume(&rest, export_re, &name)) {
    if (name == "default" || name == "__namedExportsOrder" || !seen.insert(name).second) continue;
    StoryEntry e;
    e.export_name = name;
    e.name = story_name_from_export(name);
    if (sanitize_id_part(e.name).empty())
      return problem("story '" + name + "': the name '" + e.name + "' must include a letter or a digit");
    e.id = story_id_lenient(out.title, e.name);
    out.stories.push_back(std::move(e));
  }
  return out;
}

}  // namespace rez::component_harness

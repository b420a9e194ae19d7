#include "ui/templates/tokens.hpp"

#include <algorithm>
#include <cctype>

#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::templates {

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
    out += '_';
    i += len;
  }
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

std::string fill_tokens(std::string_view t, std::string_view name, std::string_view title) {
  std::string out = text::replace_all(t, kNameToken, name);
  out = text::replace_all(out, kPkgToken, package_name(name));
  return text::replace_all(out, kTitleToken, title);
}

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string replace_whole_word(std::string_view t, std::string_view word, std::string_view replacement) {
  if (word.size() <= 2) return std::string(t);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = t.find(word); at != std::string_view::npos; at = t.find(word, at)) {
    const std::size_t end = at + word.size();
    const bool whole = (at == 0 || !is_word_char(t[at - 1])) && (end == t.size() || !is_word_char(t[end]));
    if (!whole) {
      ++at;
      continue;
    }
    out.append(t.substr(from, at - from));
    out.append(replacement);
    from = at = end;
  }
  out.append(t.substr(from));
  return out;
}

std::string tokenize_text(std::string_view t, std::string_view name, std::string_view title,
                          const std::vector<std::string>& suffixes) {
  std::string out(t);
  if (!name.empty())
    for (const auto& suffix : suffixes)
      out = replace_whole_word(out, std::string(name) + suffix, std::string(kNameToken) + suffix);
  out = replace_whole_word(out, name, kNameToken);
  return replace_whole_word(out, title, kTitleToken);
}

std::vector<std::string> name_suffixes(std::string_view t) {
  std::vector<std::string> out;
  for (std::size_t at = t.find(kNameToken); at != std::string_view::npos; at = t.find(kNameToken, at + 1)) {
    const std::size_t from = at + kNameToken.size();
    if (from >= t.size() || (t[from] != '-' && t[from] != '_')) continue;
    std::size_t end = from + 1;
    while (end < t.size() && is_word_char(t[end])) ++end;
    if (end - from < 2) continue;
    std::string suffix(t.substr(from, end - from));
    if (std::find(out.begin(), out.end(), suffix) == out.end()) out.push_back(std::move(suffix));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string json_escape_inner(std::string_view t) {
  std::string q = json::quote(t);
  if (q.size() < 2) return "";
  return q.substr(1, q.size() - 2);
}

}  // namespace rez::templates

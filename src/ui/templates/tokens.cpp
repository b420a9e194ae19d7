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

std::string insert_name_placeholders(std::string_view t, std::string_view name, const std::vector<std::string>& suffixes) {
  std::string out(t);
  if (name.empty()) return out;
  for (const auto& suffix : suffixes)
    out = text::replace_all(out, std::string(name) + suffix, std::string(kNameToken) + suffix);
  return out;
}

std::vector<std::string> name_suffixes(std::string_view t) {
  std::vector<std::string> out;
  for (std::size_t at = t.find(kNameToken); at != std::string_view::npos; at = t.find(kNameToken, at + 1)) {
    std::size_t from = at + kNameToken.size(), end = from;
    while (end < t.size() && (std::isalnum(static_cast<unsigned char>(t[end])) || t[end] == '-' || t[end] == '_' ||
                              t[end] == '.'))
      ++end;
    std::string suffix(t.substr(from, end - from));
    if (!suffix.empty() && std::find(out.begin(), out.end(), suffix) == out.end()) out.push_back(std::move(suffix));
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string json_escape_inner(std::string_view t) {
  std::string q = json::quote(t);
  if (q.size() < 2) return "";
  return q.substr(1, q.size() - 2);
}

}  // namespace rez::templates

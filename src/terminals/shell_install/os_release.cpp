#include "terminals/shell_install/os_release.hpp"

#include "base/text/text.hpp"

namespace rez::os_release {

namespace {

// A value as the shell would read it: quotes removed, backslash escapes
// inside double quotes undone.
std::string unquote(std::string_view v) {
  v = text::trim_ascii(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos)
        ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<OsRelease> parse(std::string_view textv) {
  OsRelease r;
  bool any = false;
  std::size_t start = 0;
  while (start < textv.size()) {
    std::size_t end = textv.find('\n', start);
    if (end == std::string_view::npos) end = textv.size();
    std::string_view line = text::trim_ascii(textv.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim_ascii(line.substr(0, eq));
    std::string value = unquote(line.substr(eq + 1));
    if (key == "ID") r.id = value, any = true;
    else if (key == "ID_LIKE") {
      r.id_like.clear();
      std::size_t i = 0;
      while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        std::size_t j = value.find(' ', i);
        if (j == std::string::npos) j = value.size();
        if (j > i) r.id_like.push_back(value.substr(i, j - i));
        i = j;
      }
      any = true;
    } else if (key == "VARIANT_ID") r.variant_id = value, any = true;
    else if (key == "PRETTY_NAME") r.pretty_name = value, any = true;
    else if (key == "VERSION_ID") r.version_id = value, any = true;
  }
  if (!any) return std::nullopt;
  return r;
}

}  // namespace rez::os_release

#include "providers/tech_scan/tech_scan.hpp"

#include "base/text/text.hpp"

namespace rez::tech_scan {

bool url_allowed(std::string_view url) {
  if (url.empty() || url.starts_with('-')) return false;
  for (std::string_view rest = url; !rest.empty();) {
    auto d = text::decode_step(rest);
    if (text::is_whitespace(d.cp)) return false;
    rest.remove_prefix(d.len);
  }
  if (url.starts_with("https://") || url.starts_with("http://")) return true;
  return url.starts_with("git@") && url.find(':') != std::string_view::npos;
}

}  // namespace rez::tech_scan

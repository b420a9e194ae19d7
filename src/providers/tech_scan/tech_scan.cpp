#include "providers/tech_scan/tech_scan.hpp"

#include "base/json/record.hpp"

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

namespace rez::tech_scan {

const json::Record<ScanChoice>& ScanChoice::json_record() {
  static const auto r = json::record<ScanChoice>("ScanChoice", json::field("layer", &ScanChoice::layer),
                                                 json::field("choice", &ScanChoice::choice),
                                                 json::field("why", &ScanChoice::why));
  return r;
}

}  // namespace rez::tech_scan

REZ_JSON_RECORD(rez::tech_scan::ScanChoice);

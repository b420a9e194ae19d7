#include "providers/tech_scan/tech_scan.hpp"

#include "base/json/record.hpp"

#include "base/text/text.hpp"
#include "repo/git/runner.hpp"

namespace rez::tech_scan {

bool url_allowed(std::string_view url) { return git::safe_clone_url(url); }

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

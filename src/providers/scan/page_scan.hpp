#pragma once
// A deployed page's technology read from its response headers and markup:
// where it is hosted, what built it, how it is styled. Conservative: a miss
// proposes nothing, and every proposal names the marker it rests on.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "artifacts/unfurl/unfurl.hpp"

namespace rez::scan {

struct TechProposal {
  std::string layer;  // "hosting", "framework" or "styling"
  std::string choice;
  std::string why;
  bool operator==(const TechProposal&) const = default;
};

// Headers as (lower-case name, value) pairs. At most one proposal of each
// layer, in the order hosting, framework, styling. Exact, case-sensitive
// substring and name tests; never fails.
std::vector<TechProposal> fingerprint_page(const std::vector<std::pair<std::string, std::string>>& headers,
                                           std::string_view page);
json::Value proposals_json(const std::vector<TechProposal>& proposals);

// The page at `url` fetched the way the deployed-page scan does (the
// public-address guard, the pinned address, no redirect, the body capped),
// then fingerprinted.
Result<std::vector<TechProposal>, api::ApiError> scan_page(std::string_view url,
                                                           const unfurl::AddressCheck& check = unfurl::guarded_address);

}  // namespace rez::scan

#pragma once
// Which repository addresses a scan may hand to git, the form of a
// technology choice a scan found, and the scan of a checked-out repository
// (a fetched page's fingerprint is scan::fingerprint_page).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::tech_scan {

// True only for a URL that is not empty, does not begin with "-", holds no
// white space, and begins with "https://" or "http://", or begins with
// "git@" and holds ":". Anything else could read as a flag or name a local
// path or another transport.
bool url_allowed(std::string_view url);

// {"layer", "choice", "why"}, all always written.
struct ScanChoice {
  std::string layer;
  std::string choice;
  std::string why;
  bool operator==(const ScanChoice&) const = default;
  static const json::Record<ScanChoice>& json_record();
};

// True when the package document is an object whose "dependencies" or
// "devDependencies" object has the key `name`.
bool has_dependency(const json::Value& package, std::string_view name);

struct RepoScan {
  std::vector<ScanChoice> proposals;
  json::Object commands;               // dev, test, build, deploy: those present
  std::optional<std::string> summary;  // the README's heading and first paragraph
};
// What the files at the top of a folder show: framework, server, styling,
// data, testing, runtime and hosting, the package scripts and the README's
// summary. Never fails: what cannot be read counts as absent. Blocking.
RepoScan repo(const std::filesystem::path& folder);
// The README summary of a text ("# Title" and the first paragraph after it,
// images and badges before it skipped), or none without a heading.
std::optional<std::string> readme_summary(std::string_view text);

}  // namespace rez::tech_scan

#pragma once
// What a scan that ran before would read again, and the cost it learned:
// the files whose content changed since the last analysis, and the token
// profile of past scans turned into an estimate for them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "app_scan/driver/preflight.hpp"
#include "app_scan/scan_files/scan_files.hpp"
#include "base/json/value.hpp"

namespace rez::driver {

struct ChangedFiles {
  std::uint64_t files = 0, bytes = 0;
  // The architecture passes run again: more than 10 files changed, the last
  // state records no folder, or a changed file lies in a top folder the last
  // state does not hold.
  bool architecture = false;
};
// The listed files that are new or whose content's SHA-256 differs from the
// one analysis.json recorded for their map path; a file that cannot be read
// inside the sources (a link, a special file, over 512 KiB) does not count.
// Never fails: no analysis makes every readable file changed.
ChangedFiles changed_files(const std::filesystem::path& state_dir, const std::vector<ScanFileEntry>& listed,
                           const std::vector<scan_files::Source>& sources);

// profile.json's profile, or none when it is missing, unreadable or counts
// no past scan.
std::optional<scan_files::Profile> learned_profile(const std::filesystem::path& state_dir);

// The estimate's tokens, cost, decision and basis from the profile for the
// changed files and bytes; a deterministic estimate stays as it is.
void learned_estimate(json::Value& estimate, const scan_files::Profile& profile, double input_price,
                      double output_price, std::uint64_t files, std::uint64_t bytes, bool architecture);

}  // namespace rez::driver

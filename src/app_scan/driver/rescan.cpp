/*
 * Works out what a repeated scan would have to read and what that would cost. changed_files()
 * hashes the listed files and compares them with the last analysis, while learned_profile() loads
 * the token rates of past scans. learned_estimate() combines such counts and rates into new
 * figures, written over the estimate it is given. The saved run files are only read here, and no
 * state is kept between calls.
 */
#include "app_scan/driver/rescan.hpp"

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "app_scan/batches/batches.hpp"
#include "app_scan/driver/analysis.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"

namespace rez::driver {

namespace {

namespace fs = std::filesystem;

// The part of a map path before its first "/"; none for a top-level file.
std::optional<std::string> top_folder_rescan(const std::string& map_path) {
  // "src/a.ts" gives "src", while "README.md" gives none and so cannot introduce a new folder.
  const auto slash = map_path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return map_path.substr(0, slash);
}

std::string fixed_rescan(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

ChangedFiles changed_files(const fs::path& state_dir, const std::vector<ScanFileEntry>& listed,
                           const std::vector<scan_files::Source>& sources) {
  const json::Object analysis = analyses_of_text(scan_files::read_run_text(state_dir / "analysis.json"));
  const scan_files::ScanState state = scan_files::read_state(state_dir / "state.json");
  std::set<std::string> folders;
  for (const auto& [path, _] : state.prints)
    if (auto top = top_folder_rescan(path)) folders.insert(*top);
  // The listing names files under the sources' real folders.
  std::vector<scan_files::Source> real = sources;
  // Roots are resolved to match the listed paths. One that cannot be resolved keeps its given
  // form, and the error code keeps the failure from throwing.
  for (auto& s : real) {
    std::error_code ec;
    if (auto c = fs::canonical(s.root, ec); !ec) s.root = c;
  }
  ChangedFiles out;
  // With no folder on record there is nothing to compare with, so the architecture passes count as
  // due even if no file changed.
  out.architecture = folders.empty();
  for (const auto& f : listed) {
    const auto text = scan_files::read_source_file(real, f.abs);
    if (!text) continue;
    const json::Value* entry = analysis.find(f.map_path);
    const json::Value* hash = entry ? entry->find("contentHash") : nullptr;
    // Skipped only on an exact hash match; a missing entry or a hash that is not a string counts
    // as changed.
    if (hash && hash->is_string() && hash->as_string() == scan_files::sha256_hex(*text)) continue;
    ++out.files;
    out.bytes += text->size();
    if (auto top = top_folder_rescan(f.map_path); top && !folders.contains(*top)) out.architecture = true;
  }
  // Ten changed files do not trigger this by number alone; eleven do.
  if (out.files > 10) out.architecture = true;
  return out;
}

std::optional<scan_files::Profile> learned_profile(const fs::path& state_dir) {
  // Reads at most 1 MiB and does not follow links.
  auto text = filesys::read_regular(state_dir / "profile.json", 1 << 20, /*no_links=*/true);
  if (!text.bytes) return std::nullopt;
  auto p = json::read<scan_files::Profile>(*text.bytes);
  if (!p || p->scans == 0) return std::nullopt;
  return *p;
}

// Prices are in USD per million tokens. An estimate that is not an object is left alone.
void learned_estimate(json::Value& estimate, const scan_files::Profile& profile, double input_price,
                      double output_price, std::uint64_t files, std::uint64_t bytes, bool architecture) {
  if (!estimate.is_object()) return;
  if (const json::Value* m = estimate.find("mode"); m && m->is_string() && m->as_string() == "deterministic") return;
  // For 100,000 bytes at 0.3 tokens a byte plus 20,000 for the passes, this is 50,000. Four files
  // at 500 plus 3,000 for the passes give 5,000 output tokens.
  const double in = std::round(static_cast<double>(bytes) * profile.input_per_byte +
                               (architecture ? profile.passes_input : 0.0));
  const double out = std::round((architecture ? profile.passes_output : 0.0) +
                                static_cast<double>(files) * profile.output_per_file);
  // Rounded to a tenth of a cent. At prices of 1 and 5, the 50,000 input and 5,000 output tokens
  // come to 0.075 USD.
  const double usd = std::round((output_price * out + input_price * in) / 1'000'000 * 1000) / 1000;
  auto& o = estimate.as_object();
  // Negative results are raised to 0 first, since converting a negative double to an unsigned
  // integer is undefined.
  o.set("inputTokens", static_cast<std::uint64_t>(std::max(in, 0.0)));
  o.set("outputTokens", static_cast<std::uint64_t>(std::max(out, 0.0)));
  o.set("usd", usd);
  o.set("decision", std::string(batches::cost_decision(usd)));
  o.set("basis", "learned from " + std::to_string(profile.scans) + " past scan(s) of this application: " +
                     fixed_rescan(profile.input_per_byte, 3) + " input tokens a byte, " +
                     fixed_rescan(profile.output_per_file, 0) + " output tokens a file, the architecture passes " +
                     fixed_rescan(profile.passes_input, 0) + "/" + fixed_rescan(profile.passes_output, 0));
}

}  // namespace rez::driver

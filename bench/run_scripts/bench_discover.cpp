// Discovery of a synthetic monorepo's run scripts (40 packages of 15
// scripts, a 10-crate Cargo workspace, a 200-line Makefile, a run file of 20
// entries) beside a floor that stats and reads the same manifest files whole
// and parses each JSON one, in the same run; and the listing route's answer
// (discovery, the run file's state, the package managers and the set-up
// prompt, written as JSON) beside discovery alone on the same tree. Prints
// the times and the ratios discover / floor (aim: at most 3) and listing /
// discover (aim: at most 1.5); exits 1 when one is missed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aim.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "files/run_scripts/api.hpp"
#include "files/run_scripts/discover.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<fs::path> make_tree(const fs::path& root) {
  std::vector<fs::path> manifests;
  std::string ws = "{\"name\":\"mono\",\"private\":true,\"workspaces\":[\"packages/*\"],\"scripts\":{\"dev\":\"turbo dev\"}}";
  write(root / "package.json", ws);
  manifests.push_back(root / "package.json");
  write(root / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  for (int p = 0; p < 40; ++p) {
    std::string s = "{\"name\":\"pkg" + std::to_string(p) + "\",\"scripts\":{";
    for (int i = 0; i < 15; ++i)
      s += std::string(i ? "," : "") + "\"task" + std::to_string(i) + "\":\"node scripts/task" + std::to_string(i) + ".js\"";
    const fs::path m = root / "packages" / ("pkg" + std::to_string(p)) / "package.json";
    write(m, s + "}}");
    manifests.push_back(m);
  }
  std::string cargo = "[workspace]\nmembers = [";
  for (int c = 0; c < 10; ++c) {
    cargo += std::string(c ? ", " : "") + "\"crates/c" + std::to_string(c) + "\"";
    const fs::path m = root / "crates" / ("c" + std::to_string(c)) / "Cargo.toml";
    write(m, "[package]\nname = \"c" + std::to_string(c) + "\"\nversion = \"0.1.0\"\n");
    manifests.push_back(m);
  }
  write(root / "Cargo.toml", cargo + "]\n");
  manifests.push_back(root / "Cargo.toml");
  std::string make;
  for (int i = 0; i < 100; ++i) make += "target" + std::to_string(i) + ":\n\techo " + std::to_string(i) + "\n";
  write(root / "Makefile", make);
  manifests.push_back(root / "Makefile");
  std::string run = "{\"scripts\":[";
  for (int i = 0; i < 20; ++i)
    run += std::string(i ? "," : "") + "{\"id\":\"e" + std::to_string(i) + "\",\"argv\":[\"./run\",\"" + std::to_string(i) + "\"]}";
  write(root / ".rez/run.json", run + "]}");
  manifests.push_back(root / ".rez/run.json");
  return manifests;
}

std::size_t floor_pass(const std::vector<fs::path>& manifests) {
  std::size_t n = 0;
  for (const auto& m : manifests) {
    struct stat st;
    if (::stat(m.c_str(), &st) != 0) continue;
    std::ifstream in(m, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    n += s.size();
    if (m.extension() == ".json") n += rez::json::parse(s) ? 1 : 0;
  }
  return n;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("rez_bench_discover_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto manifests = make_tree(root);
  std::size_t sink = 0;
  const double floor_ms = rez::bench::best_ms([&] { sink += floor_pass(manifests); }, [] {}, 20);
  std::size_t scripts = 0;
  const double discover_ms = rez::bench::best_ms(
      [&] { scripts = rez::run_scripts::discover_with_limit(root).scripts.size(); }, [] {}, 20);
  std::size_t listed = 0;
  const double plain_ms = rez::bench::best_ms([&] { listed += rez::run_scripts::discover_noted(root).scripts.size(); }, [] {}, 20);
  const double listing_ms = rez::bench::best_ms(
      [&] { listed += rez::json::write(rez::run_scripts::scripts_listing("mono", root, std::nullopt)).size(); }, [] {}, 20);
  fs::remove_all(root);
  std::printf("floor (stat, read, parse %zu manifests): %.3f ms\n", manifests.size(), floor_ms);
  std::printf("discover (%zu scripts): %.3f ms\n", scripts, discover_ms);
  const double ratio = discover_ms / floor_ms;
  std::printf("ratio discover / floor: %.2f\n", ratio);
  const double listing_ratio = listing_ms / plain_ms;
  std::printf("discover at the listing's limit: %.3f ms; the listing route's answer: %.3f ms\n", plain_ms, listing_ms);
  std::printf("ratio listing / discover: %.2f\n", listing_ratio);
  rez::bench::Aims aims;
  aims.holds("discovery lists the packages' scripts", scripts >= 600);
  aims.at_most("discover / floor", ratio, 3.0);
  aims.at_most("listing / discover", listing_ratio, 1.5);
  return sink == 0 || listed == 0 ? 1 : aims.exit_code();
}

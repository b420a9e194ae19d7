#pragma once
// Razud's build run, its output's texts, and the last-build marker the
// status views read (<project>/kg/razud-last-build.json).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result/result.hpp"

namespace rez::razud {

struct DeepEnv {
  std::string provider, model, api_key;
  std::optional<std::string> base_url;
};

struct BuildOptions {
  std::vector<std::string> include_dirs, only_dirs;
  std::optional<DeepEnv> deep_env;
  std::optional<std::uint32_t> workers;
  std::chrono::seconds limit{600};
  bool deep = false, follow_submodules = false, lsp = false;
};

struct BuildRecord {
  std::uint64_t ms = 0, nodes = 0, edges = 0;
  bool deep = false, ok = false;
};

struct LastBuildMarker {
  std::string at;
  std::uint64_t ms = 0, nodes = 0, edges = 0;
  bool deep = false, ok = false;
  std::optional<std::string> error;
  static const json::Record<LastBuildMarker>& json_record();
};

// At most the last 2000 bytes, read as UTF-8 and trimmed.
std::string output_tail(std::string_view out);
// The first word (leading "v"s dropped) that starts with a digit and holds
// a dot, trailing dots and commas dropped.
std::optional<std::string> parse_version(std::string_view text);
// The first word as a count: commas dropped, one "+" allowed.
std::optional<std::uint64_t> parse_count(std::string_view text);
// "nodes: N" and "edges: M" lines of the tool's summary; 0 when absent.
std::pair<std::uint64_t, std::uint64_t> summary_counts(std::string_view out);

// The arguments of a build run after the folders' checks.
Result<std::vector<std::string>> build_args(const std::filesystem::path& repo, const BuildOptions& o);
// "razud build <repo> --no-ignore …" in the repository; the run's record.
Result<BuildRecord> run_build(const std::filesystem::path& repo, const BuildOptions& o);

// "razud viz <repo> --export <folder> --title <title> [--tabs a,b]": the
// exported index.html, or the sentence why not.
Result<std::filesystem::path> export_viz(const std::filesystem::path& repo, const std::filesystem::path& folder,
                                         const std::string& title, const std::vector<std::string>& tabs);

// The marker of the project's last build (kg/razud-last-build.json in its
// folder); none for an invalid id, a missing or unreadable file, text that
// is not UTF-8, or anything but one marker object.
std::optional<LastBuildMarker> last_build_marker(const std::filesystem::path& root, std::string_view project_id);
// Written whole unless the project's folder is gone; failures are ignored.
void write_last_build(const std::filesystem::path& root, std::string_view project_id, const LastBuildMarker& m);

}  // namespace rez::razud

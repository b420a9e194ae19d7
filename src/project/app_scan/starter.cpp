/*
 * Assembles one string from three inputs: the folder's .gitignore lines, the names of its direct
 * sub-folders and a fixed table of test globs. The first two pass through a filter that drops what
 * a scan already ignores or what does not look like tests. Input that cannot be read gives an
 * empty list, and an empty list drops its heading too, so no error has to travel up to the caller.
 * Each line of the result is blank or starts with #, and a new section must keep to that or the
 * starter would begin to exclude files by itself.
 */
#include "project/app_scan/starter.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"
#include "project/app_scan/census.hpp"

namespace rez::app_scan {

namespace {

namespace fs = std::filesystem;

// 256 KiB, the size limit handed to the .gitignore read.
constexpr std::uint64_t kMaxGitignoreStarter = 262'144;

// Files every scan passes over; a .gitignore rule naming one adds nothing.
constexpr std::string_view kSkippedFilesStarter[] = {
    "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "LICENSE",   ".gitignore",      ".kivignore",
    ".editorconfig",     ".prettierrc", "bun.lockb",   "Cargo.lock", "routeTree.gen.ts", "*.log",
    "*.lock"};

// Compared with lower-cased folder names, so an entry with a capital letter would never match.
constexpr std::string_view kLookalikeStarter[] = {
    "__tests__", "test", "tests", "fixtures", "testdata", "docs", "examples", "scripts", "migrations", ".storybook",
    "bench", "benchmark", "benchmarks", "benches", "spec", "e2e"};

// Holds views, so the text must outlive the table; the string literals used below do.
struct GlobGroup {
  std::string_view label;
  std::vector<std::string_view> globs;
};

// Built once, on the first call, and shared afterwards. The order here is the order of the
// sections in the output.
const std::vector<GlobGroup>& test_globs_starter() {
  static const std::vector<GlobGroup> groups{
      {"JS / TS", {"*.test.*", "*.spec.*", "*.snap"}},
      {"Go", {"**/*_test.go"}},
      {"Python", {"**/test_*.py", "**/*_test.py", "**/tests.py", "**/conftest.py"}},
      {"Rust", {"**/tests.rs", "**/test_*.rs", "**/*_test.rs", "**/*_tests.rs", "**/bench_*.rs", "**/*_bench.rs"}},
      {"Java / Kotlin", {"**/src/test/**", "**/*Test.java", "**/*IT.java", "**/*Spec.kt"}},
      {"C# / .NET", {"**/*Tests.cs", "**/*Test.cs"}},
      {"Ruby", {"**/*_spec.rb", "**/*_test.rb"}},
  };
  return groups;
}

// Compares the rule as text and does not expand it: "*.log" is dropped because that exact rule is
// listed, while "debug.log" is not matched by it.
bool kept_rule_starter(std::string_view line) {
  if (line.empty() || line.front() == '#') return false;
  // Slashes come off for the comparison alone, so "node_modules/" is looked up as "node_modules";
  // a rule that is kept is written with its slash.
  std::string_view name = line;
  while (name.ends_with('/')) name.remove_suffix(1);
  if (never_entered(name)) return false;
  return std::find(std::begin(kSkippedFilesStarter), std::end(kSkippedFilesStarter), name) ==
         std::end(kSkippedFilesStarter);
}

std::vector<std::string> gitignore_rules_starter(const fs::path& folder) {
  std::vector<std::string> rules;
  auto read = filesys::read_regular(folder / ".gitignore", kMaxGitignoreStarter, /*no_links=*/true);
  // A file that is not valid UTF-8 is dropped whole, so no broken text reaches the output.
  if (!read.bytes || !text::valid_utf8(*read.bytes)) return rules;
  std::string_view rest = *read.bytes;
  while (!rest.empty()) {
    // Without a final newline, find gives npos: substr then takes all that is left, and rest is
    // emptied to end the loop. For "a\nb" the lines are "a", then "b".
    const auto nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (kept_rule_starter(line)) rules.emplace_back(line);
  }
  return rules;
}

// The endings catch compound names such as UnitTests or api-specs; the list holds names that must
// match in full, such as Test or e2e.
bool looks_like_tests_starter(const std::string& name) {
  const std::string lower = text::ascii_lower(name);
  if (lower.ends_with("tests") || lower.ends_with("specs")) return true;
  return std::find(std::begin(kLookalikeStarter), std::end(kLookalikeStarter), lower) != std::end(kLookalikeStarter);
}

std::vector<std::string> lookalike_folders_starter(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives no names, and an error midway ends the loop with the
  // names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so one entry whose type cannot be read is passed over without ending the
    // listing.
    std::error_code tec;
    // The link test is needed because is_directory follows links and would accept a link to a
    // folder.
    if (it->is_symlink(tec) || !it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    if (looks_like_tests_starter(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting gives the same text for the same folders.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string starter_ignore(const fs::path& folder) {
  std::string out =
      "# .kivignore: files and folders a Rez Application scan leaves out\n"
      "# Syntax: as .gitignore (globs, # comments, ! negation, a trailing / for folders)\n"
      "# The lines below are suggestions: uncomment one to use it.\n"
      "#\n"
      "# Always left out: node_modules/, .git/, target/, dist/, build/, lock files, binaries, minified and generated "
      "files, and anything that looks like a key or a secret.\n"
      "\n";
  if (const auto rules = gitignore_rules_starter(folder); !rules.empty()) {
    out += "# --- From .gitignore (already left out; listed so a .kivignore copy can keep them) ---\n";
    for (const auto& r : rules) out += "# " + r + "\n";
    out += "\n";
  }
  if (const auto folders = lookalike_folders_starter(folder); !folders.empty()) {
    out += "# --- Folders that look like tests, examples or docs ---\n";
    for (const auto& f : folders) out += "# " + f + "/\n";
    out += "\n";
  }
  // Written without a condition, so even an empty or unreadable folder gets useful suggestions.
  out += "# --- Test files, by language ---\n";
  for (const auto& g : test_globs_starter()) {
    out += "# " + std::string(g.label) + "\n";
    for (auto glob : g.globs) out += "# " + std::string(glob) + "\n";
  }
  return out;
}

}  // namespace rez::app_scan

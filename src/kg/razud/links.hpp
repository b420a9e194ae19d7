#pragma once
// Razud's links step: import edges whose target is a specifier as written
// (no extension, a folder, a ".js" name of a ".ts" file, a path alias of
// the project's TypeScript configuration) re-pointed to the repository
// file they name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kg/razud/records.hpp"
#include "kg/razud/ts_config.hpp"

namespace rez::razud {

struct LinkCounts {
  std::uint64_t imports_resolved = 0, symbols_added = 0, import_edges = 0;
};

// One run's memo of configuration files and their alias tables.
struct ResolveContext {
  std::filesystem::path repo;
  std::map<std::string, std::optional<std::string>> nearest;  // folder -> config file
  struct Pattern {
    std::string prefix, suffix;
    bool star = false;
    std::vector<std::string> targets;
  };
  struct Aliases {
    std::optional<std::string> base;
    std::vector<Pattern> patterns;
  };
  std::map<std::string, Aliases> aliases;  // config file -> its table
};

std::optional<std::string> probe_module_file(std::string_view module, const std::set<std::string>& known);
std::optional<std::string> nearest_ts_config(ResolveContext& cx, std::string_view folder);
std::vector<std::string> path_alias_candidates(ResolveContext& cx, std::string_view importer, std::string_view spec);
std::optional<std::string> resolve_import(ResolveContext& cx, const std::set<std::string>& known,
                                          std::string_view importer, std::string_view spec);

// Steps two to four: exported values, tests and suites of JavaScript and
// TypeScript files added as symbols, and the named imports as edges.
void augment_symbols(const std::filesystem::path& repo, Wiring& w, LinkCounts& counts);

// Changes the wiring in place; never fails.
LinkCounts augment(const std::filesystem::path& repo, Wiring& w);

}  // namespace rez::razud

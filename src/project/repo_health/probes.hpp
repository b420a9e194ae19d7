#pragma once
// The probes of a repository's health report: outdated JavaScript packages
// and their audit advisories (npm or pnpm), and Rust advisories (cargo
// audit). Each probe runs a fixed argument list, never a command text from a
// caller, with CI and NO_COLOR set, in its own process group under a
// deadline that ends the whole group. A probe that cannot run adds its
// sentence to the report's `skipped` list and gives nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::health {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kProbeLimit{60'000};

struct AuditCounts {
  std::uint64_t critical = 0, high = 0, moderate = 0, low = 0;
};

struct NpmHealth {
  std::string manager;  // npm or pnpm
  std::uint64_t outdated = 0;
  AuditCounts audit;
  json::Value to_json() const;
};

struct CargoHealth {
  std::uint64_t advisories = 0;
  json::Value to_json() const;
};

// The program's standard output (invalid UTF-8 replaced), whatever its exit
// status: audit tools exit non-zero when they find something. Errors:
// "could not run P: ...", "A B C gave up after Ns".
Result<std::string> run_fixed(const fs::path& folder, const std::vector<std::string>& argv,
                                           std::chrono::milliseconds limit = kProbeLimit);

// npm, pnpm, yarn or bun by the lock file beside package.json; none without
// package.json.
std::optional<std::string> package_manager(const fs::path& folder);

// Outdated packages and audit counts of `folder`; an npm folder without its
// own package-lock.json takes the root's manager when the root has one.
std::optional<NpmHealth> npm_probe(const fs::path& folder, const fs::path& root, std::vector<std::string>& skipped,
                                   std::chrono::milliseconds limit = kProbeLimit);

// Advisories of the first of app (Cargo.toml), app (Cargo.lock) and root
// that holds the lock; none and nothing skipped without a Cargo.lock.
std::optional<CargoHealth> cargo_probe(const fs::path& app, const fs::path& root, std::vector<std::string>& skipped,
                                       std::chrono::milliseconds limit = kProbeLimit);

}  // namespace rez::health

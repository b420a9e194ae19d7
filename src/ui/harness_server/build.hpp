#pragma once
// One harness build (package.json brought up to date, the fingerprint, the
// harness files, the install when package.json changed, the Vite build into
// a temporary folder moved in place under its hash), and asking for one:
// at most one build thread per library, one more build when asked during one.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::harness_server {

// Where a library is built from: the package folder (its package.json,
// node_modules and .rez/harness) and the folder its stories are read from.
struct HarnessLocation {
  std::filesystem::path work;
  std::filesystem::path source;
  bool project = false;
};

inline constexpr std::string_view kShellPackageJson = R"({"name":"rez-harness-shell","private":true,"type":"module"})";

HarnessLocation library_location(const std::filesystem::path& root);
// `<cache root>/shell/project-<id>` with the code folder as source.
Result<HarnessLocation> shell_location(std::string_view lib, const std::filesystem::path& code_folder);

// Runs one build on the calling thread; the hash now in place.
Result<std::string> build_library(const std::string& folder, const HarnessLocation& loc);

// Starts a build thread, or marks one more for the running one.
Status request_build(std::string_view lib, const HarnessLocation& loc);

}  // namespace rez::harness_server

#pragma once
// The discovery phases after package.json (Cargo, make, compose, .NET, Go,
// Flutter, Supabase, Python, in that order) and a script's preview address.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

class Listings;

// Appends each phase's entries while the list holds fewer than `limit`,
// reading folders through the discovery's shared listings.
void discover_other_manifests(const std::filesystem::path& repository, std::vector<RunScript>& out,
                              std::size_t limit, Listings& seen);

// The authored preview; else, for a dev or start script, the port its
// command names, nothing for `flutter run`, the project's address, or the
// tool's default port.
std::optional<ScriptPreview> resolve_preview(const RunScript& s, const std::optional<std::string>& project_url);

}  // namespace rez::run_scripts

#pragma once
// What a folder of source code is built with, read from its manifests and
// host configuration files (no code is run).
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::scan {

struct Finding {
  std::string layer;     // framework, api, styling, orm, database, state, auth, testing, hosting, language
  std::string choice;    // the technology's display name
  std::string evidence;  // such as "package.json depends on tailwindcss"
};

struct FolderScan {
  std::vector<Finding> technologies;  // in the order found, each choice once
  json::Value to_json() const;        // {"technologies": [{layer, choice, evidence}, ...]}
};

// Reads package.json, pubspec.yaml, Cargo.toml, go.mod, pyproject.toml,
// requirements.txt and the host files (wrangler, vercel, netlify, fly,
// Dockerfile) at the top of the folder. Files it cannot read are skipped.
FolderScan scan_folder(const std::filesystem::path& folder);

}  // namespace rez::scan

#pragma once
// A Workers app's local D1 databases: the SQLite files the local runtime
// keeps under the app's .wrangler folder, found from its wrangler
// configuration, listed with their tables, and queried. Files are opened
// without create, read-only unless a write is asked for, with ATTACH,
// DETACH and VACUUM INTO refused and extension loading off; a write call
// runs in one BEGIN IMMEDIATE transaction. Nothing reaches Cloudflare.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::d1_local {

// The app folder: the repository itself, or `folder` relative to it; links
// resolved, and it must stay below the repository.
Result<std::filesystem::path> resolve_folder(const std::filesystem::path& repo, const std::optional<std::string>& folder);

// The 64 hex digits the local runtime names a D1 database's file with.
std::string object_file_stem(std::string_view name);

struct D1Binding {
  std::string binding;
  std::optional<std::string> database_name, database_id, preview_database_id;
};
struct WranglerConfig {
  std::filesystem::path file;
  std::vector<D1Binding> databases;
};
// wrangler.json, wrangler.jsonc (comments allowed) or wrangler.toml.
Result<WranglerConfig> load_config(const std::filesystem::path& folder);

Result<json::Value> overview(const std::filesystem::path& folder);

struct QueryAsk {
  std::optional<std::string> database;
  std::string sql;
  json::Array params;
  bool write = false;
};
Result<json::Value> query(const std::filesystem::path& folder, const QueryAsk& ask);

}  // namespace rez::d1_local

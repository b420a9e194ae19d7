#pragma once
// The database export bundle: everything the connected Postgres database
// holds for the workbench in one JSON document (every project with its rows,
// the workspace and session documents, the memory notes, and every further
// table of the `rez` schema in the server's COPY text), and the import that
// reads such a bundle back into the connected database row by row.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::migrate {

inline constexpr std::uint32_t kBundleFormat = 1;

struct TableDump {
  std::vector<std::string> columns;
  std::uint64_t rows = 0;
  std::string copy;
  static const json::Record<TableDump>& json_record();
};

struct ProjectDump {
  std::string id;
  json::Value project;
  std::optional<json::Value> state, recipe;
  std::map<std::string, std::string> artifacts;  // path -> text
  std::map<std::string, std::string> assets;     // path -> lowercase hex of the bytes
  std::vector<json::Value> changelog;
  static const json::Record<ProjectDump>& json_record();
};

struct Bundle {
  std::uint32_t format = kBundleFormat;
  std::string exported_at;
  std::int64_t schema_version = 15;
  std::optional<json::Value> workspace, session;
  std::vector<json::Value> memory;
  std::vector<ProjectDump> projects;
  std::map<std::string, TableDump> tables;
  json::Value to_json() const;
  static Result<Bundle> from_json(const json::Value& v);
  static const json::Record<Bundle>& json_record();
};

// The nine tables the bundle carries in fields of its own.
const std::vector<std::string>& own_tables();

// Builds the bundle from the shared connection, leaving out the named
// further tables.
Result<Bundle> export_bundle(const std::vector<std::string>& leave_out);
// Writes the bundle (nothing left out) to the path, or to
// rez-export-<digits>.json in the folder; answers {path, bytes, projects, memories}.
Result<json::Value> export_to_file(const std::filesystem::path& folder, const std::optional<std::string>& path);
// The bundle as two-space JSON, written whole and owner-only (0600), parent
// folders made; answers the bytes written.
Result<std::uint64_t> write_bundle(const std::filesystem::path& file, const Bundle& b);

struct ImportReport {
  std::uint64_t projects = 0, states = 0, recipes = 0, artifacts = 0, assets = 0, memories = 0, changelog_entries = 0;
  bool workspace = false, session = false;
  std::map<std::string, std::uint64_t> tables;
  std::vector<std::string> skipped, failed;
  json::Value to_json() const;
};

Result<ImportReport> import_bundle(const Bundle& b);
Result<ImportReport> import_file(const std::filesystem::path& path);

// The announcement of a whole-store write: both change counters moved on
// and topic "*" on the change bus, for every listener.
void announce_everything();

// Lowercase hex, two digits a byte; and back ("asset data is truncated" for
// an odd length).
std::string to_hex(const std::string& bytes);
Result<std::string> from_hex(const std::string& text);

}  // namespace rez::migrate

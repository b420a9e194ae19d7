#pragma once
// The copy marker of a project the move wrote: .local/pg-migration.json in
// the project folder ties the folder to the fingerprint of the rows it was
// written from and says whether the last verification held it.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::from_pg {

struct PgMigrationMarker {
  std::string source = "postgres";
  std::string stamp;
  std::string fingerprint;
  std::string at;
  bool verified = false;
  static const json::Record<PgMigrationMarker>& json_record();
  json::Value to_json() const;  // source, stamp, fingerprint, at, verified
};

std::filesystem::path marker_file(const std::filesystem::path& project_folder);
// None for a missing or unreadable marker.
std::optional<PgMigrationMarker> read_pg_marker(const std::filesystem::path& project_folder);
// Pretty JSON with a final line feed, through the store's atomic batch.
Result<void, std::string> write_pg_marker(const std::filesystem::path& project_folder, const PgMigrationMarker& m);

// A file's bytes; none when it cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace rez::from_pg

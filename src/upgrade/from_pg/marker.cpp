/*
 * Keeps a small JSON record inside a project's folder that tells of its move out of the database.
 * Writing creates the folder if needed and replaces the file through the atomic store; reading
 * gives either a complete record or nothing. Both sides take the path from one function and the
 * fields from one record description, so they cannot disagree.
 */
#include "upgrade/from_pg/marker.hpp"

#include <fstream>
#include <sstream>

#include "base/json/record.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "store/atomic/atomic.hpp"

namespace rez::from_pg {

const json::Record<PgMigrationMarker>& PgMigrationMarker::json_record() {
  using R = PgMigrationMarker;
  // Built once on the first call and shared afterwards. Only `verified` has a default, so a marker
  // without it can still be read.
  static const auto r = json::record<R>(
      "Done", json::field("source", &R::source),
      json::field("stamp", &R::stamp),
      json::field("fingerprint", &R::fingerprint),
      json::field("at", &R::at),
      json::field("verified", &R::verified).defaulted());
  return r;
}

json::Value PgMigrationMarker::to_json() const { return json::to_value(*this); }

std::filesystem::path marker_file(const std::filesystem::path& project_folder) {
  return project_folder / ".local" / "pg-migration.json";
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, without translating line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file passes here and gives an empty string; nothing is returned only if the file
  // cannot be opened or reading breaks off.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<PgMigrationMarker> read_pg_marker(const std::filesystem::path& project_folder) {
  auto bytes = read_file_bytes(marker_file(project_folder));
  if (!bytes) return std::nullopt;
  auto m = json::read<PgMigrationMarker>(*bytes);
  // A marker that does not parse looks the same to the caller as no marker at all.
  if (!m) return std::nullopt;
  return std::move(*m);
}

Result<void, std::string> write_pg_marker(const std::filesystem::path& project_folder, const PgMigrationMarker& m) {
  auto file = marker_file(project_folder);
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("create " + file.parent_path().string() + ": " + ec.message());
  auto w = store::atomic::apply_batch_ok(
      {store::atomic::FileOp::write(file, json::write_pretty(m.to_json()) + "\n")});
  if (!w) return std::unexpected("write " + file.string() + ": " + w.error().text());
  return {};
}

}  // namespace rez::from_pg

REZ_JSON_RECORD(rez::from_pg::PgMigrationMarker);

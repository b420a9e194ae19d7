#include "upgrade/from_pg/marker.hpp"

#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "store/atomic/atomic.hpp"

namespace rez::from_pg {

json::Value PgMigrationMarker::to_json() const {
  json::Object o;
  o.push_back("source", source);
  o.push_back("stamp", stamp);
  o.push_back("fingerprint", fingerprint);
  o.push_back("at", at);
  o.push_back("verified", verified);
  return json::Value(std::move(o));
}

std::filesystem::path marker_file(const std::filesystem::path& project_folder) {
  return project_folder / ".local" / "pg-migration.json";
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<PgMigrationMarker> read_pg_marker(const std::filesystem::path& project_folder) {
  auto bytes = read_file_bytes(marker_file(project_folder));
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    const auto* x = v->find(k);
    if (!x || !x->is_string()) return std::nullopt;
    return x->as_string();
  };
  PgMigrationMarker m;
  auto source = text("source"), stamp = text("stamp"), fingerprint = text("fingerprint"), at = text("at");
  const auto* verified = v->find("verified");
  if (!source || !stamp || !fingerprint || !at || !verified || !verified->is_bool()) return std::nullopt;
  m.source = *source;
  m.stamp = *stamp;
  m.fingerprint = *fingerprint;
  m.at = *at;
  m.verified = verified->as_bool();
  return m;
}

Result<void, std::string> write_pg_marker(const std::filesystem::path& project_folder, const PgMigrationMarker& m) {
  auto file = marker_file(project_folder);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("create " + file.parent_path().string() + ": " + ec.message());
  auto w = store::atomic::apply_batch_ok(
      {store::atomic::FileOp::write(file, json::write_pretty(m.to_json()) + "\n")});
  if (!w) return std::unexpected("write " + file.string() + ": " + w.error().text());
  return {};
}

}  // namespace rez::from_pg

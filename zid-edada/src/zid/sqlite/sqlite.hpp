#pragma once
// The graph database of a project (or of the machine): one SQLite file in
// WAL mode, migrated to schema 4 on open, guarded by open markers beside it
// so that a crash is checked at the next open and a damaged file is moved
// aside. Errors are texts: a context, ": ", then SQLite's or the system's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "store/db/db.hpp"

namespace rez::sqlite {

namespace fs = std::filesystem;
using Conn = store::store_db::Conn;
using ConnPtr = store::store_db::ConnPtr;

inline constexpr std::int64_t kSchemaVersion = 4;

// The open marker held (locked) while a database is open.
struct OpenMarker {
  fs::path path;
  int fd = -1;
};

// An opened graph database. Closing it releases its open marker.
class ZavavAb {
 public:
  ZavavAb() = default;
  ZavavAb(ConnPtr conn, std::optional<OpenMarker> marker, std::optional<fs::path> moved_to)
      : conn_(std::move(conn)), marker_(std::move(marker)), moved_to_(std::move(moved_to)) {}
  ZavavAb(ZavavAb&& o) noexcept;
  ZavavAb& operator=(ZavavAb&& o) noexcept;
  ZavavAb(const ZavavAb&) = delete;
  ~ZavavAb();
  Conn& conn() { return *conn_; }
  const std::optional<fs::path>& moved_to() const { return moved_to_; }
  const std::optional<OpenMarker>& marker() const { return marker_; }
  // Closes the connection and releases the marker now.
  void close();

 private:
  ConnPtr conn_;
  std::optional<OpenMarker> marker_;
  std::optional<fs::path> moved_to_;
};

// "context: cause".
std::string context_error(std::string_view context, std::string_view cause);
// The SQLite error's own text.
std::string db_text(const store::store_db::StoreDbError& e);

// The schema version in meta (0 when there is none or it does not parse).
Result<std::int64_t> schema_version(Conn& c);
// Brings the database to the newest schema for the scope ("project" or
// "machine"); the version after migrating.
Result<std::int64_t> migrate(Conn& c, std::string_view scope);

// Opens the database read-write, checked and migrated (see the file names
// in open.cpp); the scope is "project" or "machine".
Result<ZavavAb> open(const fs::path& path, std::string_view scope);
// The connection set-up alone: folder, connection, busy timeout, WAL,
// pragmas, migrations.
Result<ConnPtr> open_connection(const fs::path& path, std::string_view scope);
// An existing database opened read-only, with the busy timeout only.
Result<ConnPtr> open_read_only(const fs::path& path);
// Asks for the full check at the next open.
std::optional<std::string> mark_suspect(const fs::path& path);
// A suspect marker lies beside the database.
bool is_suspect(const fs::path& path);
// The error text names damage of the database file.
bool is_corruption(std::string_view error);

// <name>-open.
std::string marker_base(const fs::path& path);
// <opener identity>-<counter>.
std::string opener_tag();
// This process's opener identity: pid "." nanoseconds in hexadecimal.
const std::string& opener_identity();

}  // namespace rez::sqlite

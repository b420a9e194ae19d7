#pragma once
// A Workers app's local D1 databases: the SQLite files the local runtime
// keeps under the app's .wrangler folder, found from its wrangler
// configuration, listed with their tables, and queried. Files are opened
// without create, read-only unless a write is asked for, with ATTACH,
// DETACH and VACUUM INTO refused and extension loading off; a write call
// runs in one BEGIN IMMEDIATE transaction. Nothing reaches Cloudflare.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

struct sqlite3;

namespace rez::d1_local {

// The app folder: the repository itself (as given) for no folder, a blank
// one or "."; else `folder`, written relative to the repository with "/"
// and without "..", links resolved, which must be a folder inside it.
Result<std::filesystem::path> resolve_folder(const std::filesystem::path& repo, const std::optional<std::string>& folder);

// The first 16 bytes of HMAC-SHA-256 of `bytes` under `key`.
std::array<unsigned char, 16> mac16(std::span<const unsigned char, 32> key, std::string_view bytes);
// The 64 hex digits the local runtime names a D1 database's file with:
// under the SHA-256 of "miniflare-D1DatabaseObject", the mac16 of the name,
// then the mac16 of that.
std::string object_file_stem(std::string_view name);

struct D1Binding {
  std::string binding;
  std::optional<std::string> database_name, database_id, preview_database_id;
};
struct WranglerConfig {
  std::filesystem::path file;
  std::vector<D1Binding> databases;
};
// wrangler.json, wrangler.jsonc (comments allowed) or wrangler.toml, the
// first that is a file; its d1_databases (an element without a text
// binding left out).
Result<WranglerConfig> load_config(const std::filesystem::path& folder);
inline Result<WranglerConfig> read_wrangler_config(const std::filesystem::path& folder) { return load_config(folder); }

// An open local D1 file, closed when it goes.
struct CloseDatabase {
  void operator()(sqlite3* h) const;
};
using Connection = std::unique_ptr<sqlite3, CloseDatabase>;
// Read-only unless `write`, never created, a 3 s busy timeout, extension
// loading off, ATTACH of a file (so VACUUM INTO too) and DETACH refused;
// "<file>: <SQLite's error>".
Result<Connection> open_database(const std::filesystem::path& file, bool write);
// The database's tables (not SQLite's own nor the runtime's _cf_ ones), at
// most 200 by name, each {name, rows}; SQLite's error text when the names
// cannot be read.
Result<json::Array> list_tables(const Connection& db);
// {name, rows} of each table, rows null when its count fails.
json::Array table_row_counts(const Connection& db, const std::vector<std::string>& names);

// A parameter as SQLite takes it: null, integer (booleans 1 and 0), real
// (also an integer beyond 64 signed bits), or text (an array or object as
// its JSON text).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
SqlValue param_value(const json::Value& v);
// "statement <index + 1>: …" for SQLite's error text.
std::string statement_error(std::string_view sqlite_text, std::size_t index, bool write);

// The binding's local file: the first of its preview id, id, name and
// binding whose file is there.
std::optional<std::filesystem::path> find_database_file(const std::filesystem::path& folder, const D1Binding& b);
// The binding's entry of the overview: its file, size and tables, or its
// problem.
json::Value describe_database(const std::filesystem::path& folder, const D1Binding& b);
Result<json::Value> overview(const std::filesystem::path& folder);

struct QueryAsk {
  std::optional<std::string> database;
  std::string sql;
  json::Array params;
  bool write = false;
};
Result<json::Value> query(const std::filesystem::path& folder, const QueryAsk& ask);
inline Result<json::Value> run_query(const std::filesystem::path& folder, const QueryAsk& ask) {
  return query(folder, ask);
}

}  // namespace rez::d1_local

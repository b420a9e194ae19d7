/*
 * Reads and changes the SQLite files that wrangler keeps for an app's D1 databases on this
 * machine. A folder's wrangler config gives the bindings, a binding gives a file name by hashing
 * its ids or names, and that file is opened for one call and closed again. overview() describes
 * each configured database and puts the trouble of a single one inside its entry, while query()
 * picks one database and fails as a whole. Both go through load_config, find_database_file and
 * open_database in that order; no connection or config is kept between calls.
 */
#include "providers/d1_local/local.hpp"

#include <toml++/toml.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/json/relaxed.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "providers/cloudflare_d1/sql.hpp"

namespace rez::d1_local {

namespace fs = std::filesystem;

namespace {

// Rows kept per statement, not per call: three SELECTs can return 3000 together.
constexpr std::size_t kMostRows = 1000;
// Relative to the app folder. Its last part is the same text that object_file_stem hashes as its
// key, so the two have to change together.
constexpr const char* kStateDir = ".wrangler/state/v3/d1/miniflare-D1DatabaseObject";

// Two lowercase digits per byte, high half first: 0xA7 gives "a7".
std::string hex_of(const unsigned char* p, std::size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += k[p[i] >> 4];
    out += k[p[i] & 15];
  }
  return out;
}

// A member of another type counts as absent, so a numeric database_id of 42 is ignored rather than
// turned into text.
std::optional<std::string> text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// ATTACH of a file (VACUUM INTO attaches its target) and DETACH are refused.
int local_authorizer(void*, int action, const char* a, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH) {
    const std::string file = a ? a : "";
    return file.empty() || file == ":memory:" ? SQLITE_OK : SQLITE_DENY;
  }
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace

// sqlite3_close refuses while a prepared statement is still alive and leaves the handle open, so
// each statement has to be finalized before its Connection goes.
void CloseDatabase::operator()(sqlite3* h) const { sqlite3_close(h); }

Result<Connection> open_database(const fs::path& file, bool write) {
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. NOMUTEX drops
  // SQLite's own locking, so a connection must not be used by two threads at once.
  const int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails. Owning it before rc is looked at
  // closes it on that path too, after its message has been read.
  Connection db(raw);
  if (rc != SQLITE_OK) return fail(file.string() + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  // Waits up to 3 seconds for another process's lock, such as a running `wrangler dev`, before a
  // statement fails as busy.
  sqlite3_busy_timeout(raw, 3000);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // SQLite asks the authorizer while a statement is prepared, so it is installed before the
  // connection is handed out.
  sqlite3_set_authorizer(raw, &local_authorizer, nullptr);
  return db;
}

// Turns SQLite's message into one that says what to do, by looking for known phrases in it.
// `index` counts from 0 and the text from 1: index 1 reads "statement 2: …". A message with no
// known phrase is passed on unchanged behind that number.
std::string statement_error(std::string_view sqlite_text, std::size_t index, bool write) {
  const std::string n = std::to_string(index + 1);
  auto has = [&](std::string_view s) { return sqlite_text.find(s) != std::string_view::npos; };
  if (has("not authorized") || has("authorization denied"))
    return "statement " + n + ": only this database: ATTACH, DETACH and VACUUM INTO are refused here";
  if (has("database is locked") || has("database is busy"))
    return "statement " + n +
           ": the database is busy (a running `wrangler dev` or migration holds it) — try again in a moment, or stop "
           "it first";
  // Depends on `write` because passing write: true helps only when the connection was opened
  // read-only. If a writable connection reports a read-only file, SQLite's own text is shown
  // instead.
  if ((has("readonly") || has("read-only")) && !write)
    return "statement " + n +
           ": read-only: this changes the database — pass write: true (rez_d1_query: readOnly:false) to change the "
           "local dev database (nothing reaches Cloudflare)";
  return "statement " + n + ": " + std::string(sqlite_text);
}

// Picks the SQLite type for a JSON parameter: true becomes 1, an integer stays an integer, 2.5 a
// double. The integer test comes before the general number test so that large ids don't lose
// digits in a double; an integer that get_i64 can't deliver falls through to it. Arrays and
// objects are stored as their JSON text.
SqlValue param_value(const json::Value& v) {
  std::int64_t i = 0;
  double d = 0;
  if (v.is_null()) return std::monostate{};
  if (v.is_bool()) return std::int64_t{v.as_bool() ? 1 : 0};
  if (v.is_integer() && v.get_i64(i)) return i;
  if (v.is_number() && v.get_f64(d)) return d;
  return v.is_string() ? v.as_string() : json::write(v);
}

namespace {

// Goes by the type of the stored value, not the column's declared type, since SQLite lets each row
// differ. Blobs are replaced by a note of their size, such as "<blob, 16 bytes>".
json::Value cell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return json::Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, i);
      // JSON has no infinity, which SQLite can return for a literal like 9e999, so it becomes
      // null.
      return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
    }
    case SQLITE_TEXT: {
      // The text is fetched before its length is asked for, so that the byte count belongs to the
      // UTF-8 form. Using that count also keeps text with a NUL inside whole.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return json::Value(text::lossy_utf8(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
    }
    case SQLITE_BLOB:
      return json::Value("<blob, " + std::to_string(sqlite3_column_bytes(st, i)) + " bytes>");
    default:
      return json::Value(nullptr);
  }
}

// `at` counts from 1, as SQLite's parameters do.
int bind_value(sqlite3_stmt* st, int at, const json::Value& v) {
  struct Bind {
    sqlite3_stmt* st;
    int at;
    int operator()(std::monostate) const { return sqlite3_bind_null(st, at); }
    int operator()(std::int64_t i) const { return sqlite3_bind_int64(st, at, i); }
    int operator()(double d) const { return sqlite3_bind_double(st, at, d); }
    int operator()(const std::string& t) const {
      // SQLITE_TRANSIENT makes SQLite copy the text. The variant from param_value is a temporary
      // that is gone before the statement is stepped, so a borrowed pointer would dangle.
      return sqlite3_bind_text(st, at, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Bind{st, at}, param_value(v));
}

// An empty database_name counts as none, so the suggested wrangler command still has a name in it.
std::string name_or_binding(const D1Binding& b) {
  return b.database_name && !b.database_name->empty() ? *b.database_name : b.binding;
}

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

// Tries the preview id, the database id, the name and the binding in turn and returns the first
// whose hashed file exists. The order matters when several files are there, for instance after an
// id was added to the config: the preview id's file wins over the others.
std::optional<fs::path> find_database_file(const fs::path& folder, const D1Binding& b) {
  // Copied into an optional so that the four candidates have one type and can share the loop.
  const std::optional<std::string> binding = b.binding;
  for (const auto* c : {&b.preview_database_id, &b.database_id, &b.database_name, &binding}) {
    // Trimming only decides whether a value is blank; the text is hashed exactly as the config has
    // it.
    if (!*c || text::trim(**c).empty()) continue;
    const fs::path f = folder / kStateDir / (object_file_stem(**c) + ".sqlite");
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) return f;
  }
  return std::nullopt;
}

Result<json::Array> list_tables(const Connection& db) {
  sqlite3* h = db.get();
  sqlite3_stmt* st = nullptr;
  // The second pattern escapes its underscores because a bare one in LIKE matches any single
  // character.
  const char* sql =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '\\_cf\\_%' "
      "ESCAPE '\\' ORDER BY name";
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(h));
  std::vector<std::string> names;
  int rc;
  // Steps before it checks the size. With 201 tables the last step still yields a row, the loop
  // stops at 200 names, and rc stays SQLITE_ROW; that is why both ROW and DONE count as success
  // below.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW && names.size() < 200)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(sqlite3_errmsg(h));
  return table_row_counts(db, names);
}

// A table that can't be counted gets null rows and the others are still counted, so one broken
// table doesn't cost the whole list.
json::Array table_row_counts(const Connection& db, const std::vector<std::string>& names) {
  sqlite3* h = db.get();
  json::Array out;
  for (const auto& n : names) {
    json::Value rows(nullptr);
    sqlite3_stmt* c = nullptr;
    const std::string count = "SELECT count(*) FROM " + d1::quote_ident(n);
    if (sqlite3_prepare_v2(h, count.c_str(), -1, &c, nullptr) == SQLITE_OK && sqlite3_step(c) == SQLITE_ROW)
      rows = json::Value(static_cast<std::int64_t>(sqlite3_column_int64(c, 0)));
    // Runs after a failed prepare too: the pointer is null then, and finalizing null does nothing.
    sqlite3_finalize(c);
    out.push_back(json::Value(json::Object{{"name", n}, {"rows", std::move(rows)}}));
  }
  return out;
}

// HMAC-SHA256 gives 32 bytes, of which the first 16 are kept.
std::array<unsigned char, 16> mac16(std::span<const unsigned char, 32> key, std::string_view bytes) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), full, &n);
  std::array<unsigned char, 16> out{};
  std::copy(full, full + out.size(), out.begin());
  return out;
}

// The file name wrangler's local D1 uses for an id or name. The key is the SHA-256 of the
// namespace text; the first half is the MAC of the name and the second the MAC of that first half.
// Each is 16 bytes, so the stem has 32 + 32 = 64 hex digits. Any change here makes existing
// databases impossible to find.
std::string object_file_stem(std::string_view name) {
  static constexpr std::string_view kNamespace = "miniflare-D1DatabaseObject";
  std::array<unsigned char, 32> key{};
  unsigned key_len = 0;
  EVP_Digest(kNamespace.data(), kNamespace.size(), key.data(), &key_len, EVP_sha256(), nullptr);
  const auto first = mac16(key, name);
  const auto second = mac16(key, std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
  return hex_of(first.data(), first.size()) + hex_of(second.data(), second.size());
}

// Checks the text first and the real path second, because a plain-looking name can still be a link
// that leads elsewhere. A blank folder or "." gives `repo` as it was passed; other folders come
// back in canonical form.
Result<fs::path> resolve_folder(const fs::path& repo, const std::optional<std::string>& folder) {
  const std::string given = folder.value_or("");
  if (text::trim(given).empty() || given == ".") return repo;
  // Plain names and "." only, separated by "/": no leading separator, no
  // "..", no backslash.
  bool plain = !given.starts_with('/') && given.find('\\') == std::string::npos;
  // Walks the parts between slashes: "apps/web" gives "apps" (0 to 4), then "web" (5 to 8), and
  // stops at 9. Only a part that is exactly ".." is refused, so a folder named "..old" passes.
  for (std::size_t at = 0; plain && at <= given.size();) {
    const std::size_t end = std::min(given.find('/', at), given.size());
    if (std::string_view(given).substr(at, end - at) == "..") plain = false;
    at = end + 1;
  }
  if (!plain)
    return fail("folder '" + given + "' must be a folder of the repository, written relative to it (apps/web), without ..");
  std::error_code ec;
  const fs::path root = fs::canonical(repo, ec);
  // Skipped when the repository itself didn't resolve, so that the second call can't overwrite the
  // first error. canonical needs the path to exist, so a missing folder ends here as well.
  const fs::path here = ec ? fs::path() : fs::canonical(repo / given, ec);
  if (ec) return fail("folder '" + given + "' is not in the repository");
  // Compares part by part, not by characters: /srv/app-old is not inside /srv/app though its text
  // starts the same. The folder is inside when the whole root was matched.
  const auto mismatch = std::mismatch(root.begin(), root.end(), here.begin(), here.end());
  if (mismatch.first != root.end() || !fs::is_directory(here, ec))
    return fail("folder '" + given + "' leads out of the repository (a link?) or is not a folder");
  return here;
}

namespace {

// wrangler.toml: its `[[d1_databases]]` tables, read the same way.
Result<WranglerConfig> toml_config(const fs::path& file, const std::string& text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail("wrangler.toml does not parse: " + std::string(e.description()));
  }
  // A file without a d1_databases array gives an empty list, not an error; the callers word that
  // case themselves.
  WranglerConfig c{file, {}};
  const auto toml_text = [](const toml::table& t, std::string_view key) -> std::optional<std::string> {
    if (const auto* v = t.get_as<std::string>(key)) return v->get();
    return std::nullopt;
  };
  if (const auto* list = doc.get_as<toml::array>("d1_databases"))
    for (const auto& node : *list) {
      const auto* t = node.as_table();
      if (!t) continue;
      auto binding = toml_text(*t, "binding");
      // An entry needs a binding, the one member D1Binding always holds; without it the entry is
      // skipped.
      if (!binding) continue;
      c.databases.push_back(D1Binding{*binding, toml_text(*t, "database_name"), toml_text(*t, "database_id"),
                                      toml_text(*t, "preview_database_id")});
    }
  return c;
}

}  // namespace

// The first of the three files that exists decides. If it can't be read or parsed the call fails
// and doesn't go on to the next, so a broken wrangler.json is reported rather than hidden by a
// wrangler.toml beside it.
Result<WranglerConfig> load_config(const fs::path& folder) {
  for (const char* name : {"wrangler.json", "wrangler.jsonc", "wrangler.toml"}) {
    const fs::path f = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) continue;
    std::ifstream in(f, std::ios::binary);
    if (!in) return fail(f.string() + ": " + std::strerror(errno));
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (std::string_view(name).ends_with(".toml")) return toml_config(f, bytes.str());
    auto v = json::parse_relaxed_or_error(bytes.str());
    if (!v)
      return fail(std::string(name) + " does not parse: " + (v.error().line ? v.error().text() : v.error().message));
    WranglerConfig c{f, {}};
    const json::Value* list = v->is_object() ? v->find("d1_databases") : nullptr;
    if (list && list->is_array())
      for (const auto& e : list->as_array()) {
        auto binding = text_member(e, "binding");
        if (!binding) continue;
        c.databases.push_back(D1Binding{*binding, text_member(e, "database_name"), text_member(e, "database_id"),
                                        text_member(e, "preview_database_id")});
      }
    return c;
  }
  return fail("no wrangler.json, wrangler.jsonc or wrangler.toml in " + folder.string() +
              " — a local D1 belongs to a Workers app; name its folder (folder)");
}

// Never fails: a missing or unreadable file becomes a `problem` text in the entry, so the app's
// other databases are still shown. `exists` says that a file was found, not that it could be read.
json::Value describe_database(const fs::path& folder, const D1Binding& b) {
  json::Object o{{"binding", b.binding}, {"databaseName", opt_text(b.database_name)}, {"databaseId", opt_text(b.database_id)}};
  auto file = find_database_file(folder, b);
  o.push_back("file", file ? json::Value(file->string()) : json::Value(nullptr));
  o.push_back("exists", file.has_value());
  if (!file) {
    o.push_back("problem", "no local database for " + b.binding + " yet: wrangler makes it on the first `wrangler d1 "
                               "migrations apply " + name_or_binding(b) +
                               " --local` (the template's `pnpm db:migrate:local`) or the first `wrangler dev`");
    return json::Value(std::move(o));
  }
  std::error_code ec;
  const auto size = fs::file_size(*file, ec);
  // A size that can't be read is left out rather than reported as 0.
  if (!ec) o.push_back("bytes", static_cast<std::uint64_t>(size));
  auto db = open_database(*file, false);
  // Carries a failed open over as a failed table list, so both kinds of failure share one branch
  // below.
  auto tables = db ? list_tables(*db) : Result<json::Array>(std::unexpected(db.error()));
  if (tables) o.push_back("tables", json::Value(std::move(*tables)));
  else o.push_back("problem", "the file could not be read: " + tables.error().message);
  return json::Value(std::move(o));
}

// Only a config that can't be loaded fails the whole answer.
Result<json::Value> overview(const fs::path& folder) {
  auto config = load_config(folder);
  if (!config) return std::unexpected(std::move(config.error()));
  json::Array notes, databases;
  if (config->databases.empty())
    notes.push_back(json::Value(config->file.filename().string() + " has no d1_databases: this app has no D1"));
  for (const auto& b : config->databases) databases.push_back(describe_database(folder, b));
  return json::Value(json::Object{{"folder", folder.string()},
                                  {"config", config->file.string()},
                                  {"stateDir", (folder / kStateDir).string()},
                                  {"databases", json::Value(std::move(databases))},
                                  {"notes", json::Value(std::move(notes))}});
}

// Everything that can be refused without the database is checked first: config, choice, file,
// statements and parameters. Then the statements run in order on one connection, and the first
// failure ends the call without the earlier results.
Result<json::Value> query(const fs::path& folder, const QueryAsk& ask) {
  auto config = load_config(folder);
  if (!config) return std::unexpected(std::move(config.error()));
  std::vector<std::string> names;
  for (const auto& b : config->databases) names.push_back(b.binding);
  auto list = [&] {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
    return s.empty() ? std::string("none") : s;
  };
  // Points into config->databases, so that vector has to stay unchanged until the answer is built.
  const D1Binding* chosen = nullptr;
  const std::string selector(text::trim(ask.database.value_or("")));
  if (!selector.empty()) {
    for (const auto& b : config->databases)
      if (b.binding == selector || b.database_name == selector || b.database_id == selector) {
        chosen = &b;
        break;
      }
    if (!chosen) return fail("no D1 binding '" + selector + "' in the wrangler config (it has " + list() + ")");
  } else if (config->databases.empty()) {
    return fail("the wrangler config has no d1_databases");
  } else if (config->databases.size() > 1) {
    return fail("the app has " + std::to_string(names.size()) + " D1 databases: name one (database: " + list() + ")");
  } else {
    chosen = &config->databases.front();
  }
  auto file = find_database_file(folder, *chosen);
  if (!file)
    return fail("no local database for " + chosen->binding + " yet — run `pnpm db:migrate:local` (or `wrangler d1 "
                "migrations apply " + name_or_binding(*chosen) + " --local`) once");
  const auto statements = d1::split_statements(ask.sql);
  if (statements.empty()) return fail("no SQL statement to run");
  // Parameters are matched by position within one statement, so with several it would be unclear
  // whose they are.
  if (!ask.params.empty() && statements.size() > 1) return fail("params go with one statement; this has several");

  auto opened = open_database(*file, ask.write);
  if (!opened) return std::unexpected(std::move(opened.error()));
  struct {
    // Borrows the handle; `opened` still owns it and closes it on return.
    sqlite3* h;
  } db{opened->get()};
  const auto started = std::chrono::steady_clock::now();
  // A write of several statements is one transaction: all of it or none.
  const bool transaction = ask.write && statements.size() > 1;
  // IMMEDIATE takes the write lock at once, so a busy database is reported before any statement
  // has run. A single statement needs no BEGIN, as SQLite already makes it a transaction of its
  // own.
  if (transaction && sqlite3_exec(db.h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(statement_error(sqlite3_errmsg(db.h), 0, ask.write));
  auto failed = [&](std::size_t i) -> Result<json::Value> {
    // Read before the ROLLBACK, which would replace the connection's last error with its own
    // outcome.
    std::string why = statement_error(sqlite3_errmsg(db.h), i, ask.write);
    if (transaction) {
      sqlite3_exec(db.h, "ROLLBACK", nullptr, nullptr, nullptr);
      why += " — nothing of this call was kept (its statements run as one transaction)";
    }
    return fail(why);
  };
  json::Array results;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // SQLite's total runs for the life of the connection, so a statement's own changes are the
    // difference: 5 before and 8 after gives 3.
    const auto before = sqlite3_total_changes64(db.h);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.h, statements[i].c_str(), -1, &st, nullptr) != SQLITE_OK) return failed(i);
    // Finalizes at the end of each pass and on every early return, in time for the connection to
    // close.
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{st};
    const int wanted = sqlite3_bind_parameter_count(st);
    // SQLite would treat an unbound parameter as NULL without a word, so the counts have to be
    // equal. With several statements no parameters are given, and any placeholder in them fails
    // here.
    if (static_cast<std::size_t>(wanted) != ask.params.size()) {
      const std::string why = "statement " + std::to_string(i + 1) + ": it takes " + std::to_string(wanted) +
                              " parameters and " + std::to_string(ask.params.size()) + " were given";
      if (transaction) {
        sqlite3_exec(db.h, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(why + " — nothing of this call was kept (its statements run as one transaction)");
      }
      return fail(why);
    }
    for (int p = 0; p < wanted; ++p)
      if (bind_value(st, p + 1, ask.params[static_cast<std::size_t>(p)]) != SQLITE_OK) return failed(i);
    const int ncols = sqlite3_column_count(st);
    json::Array columns, rows;
    // Taken from the statement, not from a row, so an empty result still names its columns.
    for (int c = 0; c < ncols; ++c) columns.push_back(json::Value(sqlite3_column_name(st, c)));
    bool truncated = false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Checked after a further row has arrived, so exactly 1000 rows are not marked truncated,
      // while 1001 give 1000 rows and the mark.
      if (rows.size() == kMostRows) {
        truncated = true;
        break;
      }
      json::Object row;
      for (int c = 0; c < ncols; ++c) row.push_back(sqlite3_column_name(st, c), cell(st, c));
      rows.push_back(json::Value(std::move(row)));
    }
    // A truncated read stopped while rc was still SQLITE_ROW, which is no failure.
    if (!truncated && rc != SQLITE_DONE) return failed(i);
    json::Object r{{"statement", static_cast<std::uint64_t>(i + 1)}, {"columns", json::Value(std::move(columns))}};
    const std::size_t count = rows.size();
    r.push_back("rows", json::Value(std::move(rows)));
    r.push_back("rowCount", static_cast<std::uint64_t>(count));
    if (truncated) r.push_back("truncated", true);
    // Given only for statements without result columns; an INSERT with RETURNING reports its rows
    // instead.
    if (ncols == 0) r.push_back("changes", static_cast<std::int64_t>(sqlite3_total_changes64(db.h) - before));
    results.push_back(json::Value(std::move(r)));
  }
  // A failed COMMIT is reported under the last statement's number. The transaction may still be
  // open then, and closing the connection rolls it back.
  if (transaction && sqlite3_exec(db.h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(statement_error(sqlite3_errmsg(db.h), statements.size() - 1, ask.write));
  // Covers BEGIN to COMMIT, with the fetching of rows, but not the config, the file search or the
  // opening.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return json::Value(json::Object{{"database", chosen->binding},
                                  {"file", file->string()},
                                  {"readOnly", !ask.write},
                                  {"results", json::Value(std::move(results))},
                                  {"ms", static_cast<std::int64_t>(ms.count())}});
}

}  // namespace rez::d1_local

// rezdev family of the move out of the database:
//   from-pg snapshot URL PROJECT   the project's rows as the move reads them
//   from-pg canonical              JSON on stdin -> {text, hash}
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "upgrade/from_pg/canonical.hpp"
#include "upgrade/from_pg/snapshot.hpp"

namespace {

namespace db = rez::db;
namespace json = rez::json;
namespace from_pg = rez::from_pg;

constexpr const char* kFromPgUsage = "usage: from-pg snapshot URL PROJECT | canonical";

int print_from_pg(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

int run_from_pg(const rezdev::Args& a) {
  // Argument counts are exact, so `snapshot URL` without a project matches neither branch and ends
  // in the usage failure.
  if (a.size() == 3 && a[0] == "snapshot") {
    auto pool = db::open_pool(a[1]);
    if (!pool) return rezdev::fail(pool.error().message);
    // The lambda does its whole read on the one client it is handed, which the transaction inside
    // snapshot_project depends on.
    auto rows = db::on_pool<from_pg::ProjectRows>(
        *pool, [&](db::CachedClient& c) { return from_pg::snapshot_project(c, a[2]); });
    if (!rows) return rezdev::fail(rows.error().message);
    return print_from_pg(rows->to_json());
  }
  if (a.size() == 1 && a[0] == "canonical") {
    auto v = json::parse(rezdev::read_stdin());
    if (!v) return rezdev::fail("standard input is not JSON: " + v.error().text());
    json::Object o;
    // Text and hash are both taken from the parsed value, so spacing between tokens on standard
    // input has no effect on either.
    o.push_back("text", from_pg::canonical_text(*v));
    o.push_back("hash", from_pg::value_hash(*v));
    return print_from_pg(json::Value(std::move(o)));
  }
  return rezdev::fail(kFromPgUsage);
}

// Nothing here calls run_from_pg by name; it is reached through the pointer this static object
// carries, so removing the object removes the command.
rezdev::Family family_from_pg("from-pg", "snapshot URL PROJECT | canonical", &run_from_pg);

}  // namespace

// rezdev family of the Postgres layer:
//   pg display URL          the URL without password
//   pg probe URL            opens a pool and prints the database's probe
//   pg bootstrap URL        creates the rez schema there and prints the probe
//   pg role-access ROLE     the role's test access on DATABASE_URL (password on stdin)
//   pg copy TABLE           replaces rez.TABLE on DATABASE_URL by the COPY text on stdin
#include <cstdio>

#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/jobs.hpp"

namespace {

namespace db = rez::db;
namespace json = rez::json;

int print_db(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

int connect_env() {
  auto url = db::current_url();
  if (!url) return rezdev::fail("DATABASE_URL is not set");
  auto p = db::connect(*url);
  if (!p) return rezdev::fail(p.error().message);
  return 0;
}

int run_pg(const rezdev::Args& a) {
  if (a.empty()) return rezdev::fail("usage: pg display|probe|bootstrap URL | role-access ROLE | copy TABLE");
  const std::string& verb = a[0];
  if (verb == "display" && a.size() == 2) return print_db(json::Value(db::display_url(a[1])));
  if ((verb == "probe" || verb == "bootstrap") && a.size() == 2) {
    auto pool = db::open_pool(a[1]);
    if (!pool) return rezdev::fail(pool.error().message);
    if (verb == "bootstrap")
      if (auto b = db::bootstrap_pool(*pool); !b) return rezdev::fail(b.error().message);
    auto p = db::probe_pool(*pool);
    if (!p) return rezdev::fail(p.error().message);
    return print_db(p->to_json());
  }
  if (verb == "role-access" && a.size() == 2) {
    std::string password = rezdev::read_stdin();
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    if (password.empty()) return rezdev::fail("give the role's password on standard input");
    if (int rc = connect_env()) return rc;
    if (auto r = db::role_access_job(a[1], password); !r) return rezdev::fail(r.error().message);
    json::Object o;
    o.push_back("role", a[1]);
    o.push_back("database", db::kTesterDatabase);
    return print_db(json::Value(std::move(o)));
  }
  if (verb == "copy" && a.size() == 2) {
    std::string data = rezdev::read_stdin();
    if (int rc = connect_env()) return rc;
    auto statement = db::copy_statement_for("rez", a[1]);
    if (!statement) return rezdev::fail(statement.error().message);
    auto n = db::copy_table_job("rez", a[1], *statement, data);
    if (!n) return rezdev::fail(n.error().message);
    json::Object o;
    o.push_back("table", "rez." + a[1]);
    o.push_back("rows", json::Value(*n));
    return print_db(json::Value(std::move(o)));
  }
  return rezdev::fail("usage: pg display|probe|bootstrap URL | role-access ROLE | copy TABLE");
}

rezdev::Family family_db("pg", "display|probe|bootstrap URL | role-access ROLE | copy TABLE", &run_pg);

}  // namespace

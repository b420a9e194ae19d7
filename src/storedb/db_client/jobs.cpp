/*
 * Makes and updates the Postgres roles of the test accounts, gives them access to the tester
 * database, refills a table by COPY and makes the sidecar table. role_access_job runs ensure_role
 * first and then turns to the database, so app_tester has to be handled before app_readonly: its
 * pass creates the database that the other role is then allowed to connect to. The schema grants
 * run separately, over a pool the caller opened. Names go through ident before they enter
 * statement text here, while looked-up values travel as parameters.
 */
#include "storedb/db_client/jobs.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/tables.hpp"
#include "storedb/db_client/pq_lib.hpp"

namespace rez::db {

namespace {

// Quotes a name for the statement text; an empty answer means the client
// could not (a name that is not valid text).
Result<std::string> ident(CachedClient& c, const std::string& name) {
  std::string q = c.escape_identifier(name);
  if (q.empty()) return fail("'" + name + "' cannot be used as a name");
  return q;
}

}  // namespace

Status ensure_role(CachedClient& c, const std::string& role, const std::string& password) {
  // Statements that fail are not to be written to the server's log with
  // their text.
  (void)c.batch("SET log_min_error_statement = panic");
  // The setting lasts for the whole session and the connection is the caller's, so each way out
  // below resets it, either directly or through masked.
  auto reset_log = [&] { (void)c.batch("RESET log_min_error_statement"); };
  auto masked = [&](const std::string& prefix, const PgError& e) {
    reset_log();
    return std::unexpected(Error{prefix + text::replace_all(error_text(e), password, "<password>")});
  };
  auto found = c.query_opt_once("SELECT shobj_description(oid, 'pg_authid') FROM pg_roles WHERE rolname = $1",
                                {Param::text(role)});
  if (!found) return masked("look for the role " + role + ": ", found.error());
  auto name = ident(c, role);
  if (!name) {
    reset_log();
    return std::unexpected(name.error());
  }
  char* verifier = pq().encryptPasswordConn(c.raw(), password.c_str(), role.c_str(), "scram-sha-256");
  if (!verifier) {
    PgError e;
    // Copied before masked runs: its RESET uses the same connection, and libpq keeps one error
    // message per connection, which the next command replaces.
    e.message = pq().errorMessage(c.raw());
    return masked("create the role " + role + ": ", e);
  }
  std::string secret = c.escape_literal(verifier);
  // libpq allocated the verifier, so libpq's own free releases it; the escaped copy in secret is
  // what the statements use from here on.
  pq().freemem(verifier);
  if (!*found) {
    if (auto r = c.batch("CREATE ROLE " + *name + " LOGIN PASSWORD " + secret); !r)
      return masked("create the role " + role + ": ", r.error());
    // A later call looks for this marker before it resets the password, so a role without it is
    // refused from then on.
    if (auto r = c.batch("COMMENT ON ROLE " + *name + " IS " + c.escape_literal(kRoleMarker)); !r)
      return masked("mark the role " + role + ": ", r.error());
  } else {
    // The description is null when the role has no comment. That counts as unmarked, just like a
    // comment with other text.
    auto comment = (*found)->opt_text(0);
    if (!comment || !*comment || **comment != kRoleMarker) {
      reset_log();
      return fail("a Postgres role named " + role + " already exists that REZ did not make — drop or rename it first");
    }
    if (auto r = c.batch("ALTER ROLE " + *name + " LOGIN PASSWORD " + secret); !r)
      return masked("reset the role " + role + ": ", r.error());
  }
  reset_log();
  return {};
}

Status role_access_job(const std::string& role, const std::string& password) {
  return guarded<void>([&](CachedClient& c) -> Status {
    if (auto r = ensure_role(c, role, password); !r) return r;
    auto db = ident(c, kTesterDatabase);
    auto who = ident(c, role);
    if (!db || !who) return fail("'" + role + "' cannot be used as a name");
    if (role == kTesterRole) {
      // CREATE DATABASE has no IF NOT EXISTS form, so the catalog is asked first. The owner named
      // in the statement exists by now because ensure_role has already run.
      auto there = c.query_opt_once("SELECT 1 FROM pg_database WHERE datname = $1", {Param::text(kTesterDatabase)});
      if (!there) return std::unexpected(as_error(there.error()));
      if (!*there) {
        if (auto r = c.batch("CREATE DATABASE " + *db + " OWNER app_tester"); !r)
          return fail(std::string("create the ") + kTesterDatabase + " database: " + error_text(r.error()));
      }
      // Postgres lets PUBLIC connect to a new database by default. The revoke is repeated even
      // when the database was already there, and it is what makes the GRANT CONNECT below
      // necessary for other roles.
      if (auto r = c.batch("REVOKE ALL ON DATABASE " + *db + " FROM PUBLIC"); !r)
        return fail(std::string("close the ") + kTesterDatabase + " database to others: " + error_text(r.error()));
      return {};
    }
    if (auto r = c.batch("GRANT CONNECT ON DATABASE " + *db + " TO " + *who); !r)
      return fail("let " + role + " connect to " + kTesterDatabase + ": " + error_text(r.error()));
    return {};
  });
}

// The role only selects one of two fixed texts: a name other than app_tester gets the app_readonly
// grants. GRANT SELECT covers the tables present at that moment, and the default privileges cover
// those app_tester creates afterwards, so both are needed.
std::string schema_grants_for(const std::string& role) {
  if (role == kTesterRole) return "REVOKE ALL ON SCHEMA public FROM PUBLIC; GRANT ALL ON SCHEMA public TO app_tester";
  return "GRANT USAGE ON SCHEMA public TO app_readonly; GRANT SELECT ON ALL TABLES IN SCHEMA public TO "
         "app_readonly; ALTER DEFAULT PRIVILEGES FOR ROLE app_tester IN SCHEMA public GRANT SELECT ON TABLES TO "
         "app_readonly";
}

Status schema_grants_job(const DbPool& pool, const std::string& grants) {
  return on_pool<void>(pool, [&](CachedClient& c) -> Status {
    if (auto r = c.batch(grants); !r)
      return fail(std::string("grant on the ") + kTesterDatabase + " schema: " + error_text(r.error()));
    return {};
  });
}

Result<std::string> copy_statement_for(const std::string& schema, const std::string& table) {
  return guarded<std::string>([&](CachedClient& c) -> Result<std::string> {
    auto rows = c.query_once(
        "select column_name::text from information_schema.columns where table_schema = $1 and table_name = $2 "
        "order by ordinal_position",
        {Param::text(schema), Param::text(table)});
    if (!rows) return std::unexpected(as_error(rows.error()));
    // A missing table gives no rows rather than an error, so zero columns is read as "no such
    // table".
    if (rows->size() == 0) return fail("there is no table " + schema + "." + table);
    // Here ident serves only as a test, as it does for the columns below; copy_statement receives
    // the raw names.
    if (!ident(c, schema) || !ident(c, table)) return fail("'" + schema + "." + table + "' cannot be used as a name");
    std::vector<std::string> columns;
    for (int i = 0; i < rows->size(); ++i) {
      auto name = rows->text(i, 0);
      if (!name) return std::unexpected(name.error());
      if (auto q = ident(c, *name); !q) return std::unexpected(q.error());
      columns.push_back(std::move(*name));
    }
    return copy_statement(schema, table, columns, false);
  });
}

// DELETE, COPY and the count share one transaction, so a failure at any step rolls back to the old
// rows. With 10 old rows and 3 copied ones, the count sees 3, because it runs after the COPY and
// before the commit.
Result<std::int64_t> copy_table_job(const std::string& schema, const std::string& table,
                                    const std::string& copy_statement, const std::string& data) {
  return guarded<std::int64_t>([&](CachedClient& c) -> Result<std::int64_t> {
    auto s = ident(c, schema), t = ident(c, table);
    if (!s || !t) return fail("'" + schema + "." + table + "' cannot be used as a name");
    std::string qualified = *s + "." + *t;
    auto rollback = [&](Error e) -> Result<std::int64_t> {
      (void)c.batch("rollback");
      return std::unexpected(std::move(e));
    };
    if (auto b = c.batch("begin"); !b) return std::unexpected(as_error(b.error()));
    if (auto d = c.batch("DELETE FROM " + qualified); !d)
      return rollback(Error{"delete from " + table + ": " + error_text(d.error())});
    if (auto copied = copy_in(c, copy_statement, data, table); !copied) return rollback(copied.error());
    auto n = c.query_one_once("select count(*) from " + qualified);
    if (!n) return rollback(as_error(n.error()));
    auto count = n->int64(0);
    if (!count) return rollback(count.error());
    if (auto cm = c.batch("commit"); !cm) return rollback(as_error(cm.error()));
    return *count;
  });
}

// Can be called before each use: an existing table is kept, and enabling row level security again
// changes nothing. No policy is made here, and without one Postgres shows no rows to roles that
// neither own the table nor bypass row security.
Status ensure_sidecar_table(CachedClient& c) {
  constexpr const char* kSidecar =
      "create table if not exists public.rez_secrets_sync ( name text primary key, updated_at text not null, "
      "deleted_at text, by text not null, fingerprint text not null ); alter table public.rez_secrets_sync "
      "enable row level security;";
  auto r = c.batch(kSidecar);
  // Two sessions making the table at once: the one that loses sees a
  // duplicate type or table, and finds it made when it asks again.
  if (!r && (r.error().sqlstate == "23505" || r.error().sqlstate == "42P07")) r = c.batch(kSidecar);
  if (!r) return fail("create the sidecar table: " + error_text(r.error()));
  return {};
}

}  // namespace rez::db

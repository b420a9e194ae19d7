// The keyed-row helpers and the project rows' jobs on the `rez` tables.
// GCC 12 takes the answers moved out of an optional for unset ones.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <algorithm>

#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::db {

namespace {

// Table, column and field names are the calling code's fixed names; one that
// could break out of the statement text is refused rather than placed in it.
bool plain_name(const std::string& n) {
  // Tested first because all_of answers true for an empty range.
  if (n.empty()) return false;
  // The dot is let through for schema-qualified tables: "rez.records" passes, while "rez.records;"
  // or a name with a quote or a space does not.
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

// Stops at the first bad name and quotes it in the message. The list holds pointers, so the
// strings must live through the call, as the callers' parameters do.
Status names_ok(std::initializer_list<const std::string*> names) {
  for (const std::string* n : names)
    if (!plain_name(*n)) return fail("'" + *n + "' is not a table or column name this store uses");
  return {};
}

// Fills the placeholders from left to right: each argument replaces the first "{}" left in the
// pattern. With {"rez.prd", "project_id"}, "select doc from {} where {} = $1" becomes "select doc
// from rez.prd where project_id = $1". The search restarts at the front each time, so an argument
// must not contain "{}" itself; names_ok refuses braces in the names callers pass. Surplus
// arguments are ignored.
std::string fmt(std::string pattern, std::initializer_list<std::string> args) {
  for (const std::string& a : args) {
    auto at = pattern.find("{}");
    if (at == std::string::npos) break;
    pattern.replace(at, 2, a);
  }
  return pattern;
}

Error prefixed(const std::string& prefix, const PgError& e) { return Error{prefix + error_text(e)}; }

// For failures that carry no server error, such as a column that could not be read. The empty
// SQLSTATE keeps is_absent_table_error from matching them.
TableFailure plain(Error e) { return TableFailure{std::move(e), {}}; }

// Drops the SQLSTATE once nothing further depends on it, leaving a plain result. The void case is
// split off at compile time because it has no value to move out.
template <class T>
Result<T> without_state(TableResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error().error));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// A write to a table that does not exist stores nothing, so it fails, saying
// how to set the schema up.
Status refuse_missing(const std::string& label, TableResult<void> r) {
  // The test has to come before without_state, which moves r away and drops the SQLSTATE. The
  // label must be the table name as the statement spells it, since the test looks for it in the
  // server's message.
  if (!r && is_absent_table_error(label, r.error())) return fail(missing_schema_sentence(label));
  return without_state(std::move(r));
}

// An entry that is not a JSON object comes back unchanged, as it has no place for the number.
json::Value with_seq(std::int64_t seq, json::Value entry) {
  if (auto* o = entry.get_object()) o->set("seq", json::Value(seq));
  return entry;
}

// Expects the number in column 0 and the entry in column 1, as the changelog selects list them.
// Row order is kept, and one unreadable column fails the whole call, so no partial list gets out.
Result<std::vector<json::Value>> changelog_rows(const Rows& rows) {
  std::vector<json::Value> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto seq = rows.int64(i, 0);
    if (!seq) return std::unexpected(seq.error());
    auto entry = rows.json(i, 1);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(with_seq(*seq, std::move(*entry)));
  }
  return out;
}

Result<std::vector<std::string>> text_rows(const Rows& rows) {
  std::vector<std::string> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto t = rows.text(i, 0);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Keeps three outcomes apart. A failed query becomes a TableFailure with its SQLSTATE, so a
// missing table can still be recognised; no row is a success holding an empty optional; a column
// that cannot be read fails without a SQLSTATE.
TableResult<std::optional<json::Value>> opt_doc(const std::string& prefix, Result<std::optional<Row>, PgError> r) {
  if (!r) return std::unexpected(table_failure(prefix, r.error()));
  if (!*r) return std::optional<json::Value>();
  auto doc = (*r)->opt_json(0);
  if (!doc) return std::unexpected(plain(doc.error()));
  return std::move(*doc);
}

// Drops the affected-row count, because the writes that use this are upserts and need only know
// that the statement ran. A failure keeps its SQLSTATE for refuse_missing.
TableResult<void> done(const std::string& prefix, Result<std::uint64_t, PgError> r) {
  if (!r) return std::unexpected(table_failure(prefix, r.error()));
  return {};
}

// Collects column 0 in row order and fails as a whole on the first unreadable value. With
// skip_null, rows whose column is null are left out, so the result can be shorter than the row
// set: three rows, one of them null, give two values.
TableResult<std::vector<json::Value>> docs(const std::string& prefix, Result<Rows, PgError> rows, bool skip_null) {
  if (!rows) return std::unexpected(table_failure(prefix, rows.error()));
  std::vector<json::Value> out;
  for (int i = 0; i < rows->size(); ++i) {
    if (!skip_null) {
      auto d = rows->json(i, 0);
      if (!d) return std::unexpected(plain(d.error()));
      out.push_back(std::move(*d));
    } else if (auto d = rows->opt_json(i, 0); !d) {
      return std::unexpected(plain(d.error()));
    } else if (*d) {
      out.push_back(std::move(**d));
    }
  }
  return out;
}

// What pg_purge_project clears: each table with the column holding the project id, which is id for
// rez.projects and project_id for the others. These are fixed text, so the purge puts them into
// statements without names_ok. A new table with rows per project needs a line here for its rows to
// go with the project.
const std::pair<const char*, const char*> kProjectTables[] = {
    {"rez.artifacts", "project_id"},     {"rez.assets", "project_id"},
    {"rez.changelog", "project_id"},     {"rez.podcasts", "project_id"},
    {"rez.file_trees", "project_id"},    {"rez.attachments", "project_id"},
    {"rez.comments", "project_id"},      {"rez.tasks_v2", "project_id"},
    {"rez.scope", "project_id"},         {"rez.prd", "project_id"},
    {"rez.records", "project_id"},       {"rez.checks", "project_id"},
    {"rez.handoffs", "project_id"},      {"rez.recipes", "project_id"},
    {"rez.project_state", "project_id"}, {"rez.kg_meta", "project_id"},
    {"rez.kg_nodes", "project_id"},      {"rez.kg_edges", "project_id"},
    {"rez.kg_chunks", "project_id"},     {"rez.kg_vectors", "project_id"},
    {"rez.zevireru_doc_versions", "project_id"}, {"rez.zevireru_outbox", "project_id"},
    {"rez.zevireru_conflicts", "project_id"},    {"rez.dodezidov_sync", "project_id"},
    {"rez.projects", "id"},
};

}  // namespace

// The SQLSTATE is kept only when the server reported the error; otherwise it is empty and cannot
// pass for a missing table.
TableFailure table_failure(const std::string& prefix, const PgError& e) {
  return TableFailure{prefixed(prefix, e), e.server ? e.sqlstate : std::string()};
}

// --- records ---------------------------------------------------------------------

Result<std::optional<json::Value>> pg_read_record(const std::string& project, const std::string& collection) {
  // The inner call keeps the failure as a TableFailure, SQLSTATE included; the outer one, told
  // which table is meant, reduces it to the plain result.
  return ok_or_absent_table<json::Value>("rez.records", guarded_table<std::optional<json::Value>>([&](CachedClient& c) {
    return opt_doc("read rez.records: ",
                   c.query_opt("select doc from rez.records where project_id = $1 and collection = $2",
                               {Param::text(project), Param::text(collection)}));
  }));
}

// The functions ending in _on run on a client the caller already holds, so several writes can
// share one connection; the pg_ function of the same purpose gets a client from guarded and calls
// them. The conflict target is the primary key of rez.records, so a second write to the same
// project and collection replaces doc.
Status write_record_on(CachedClient& c, const std::string& project, const std::string& collection,
                       const json::Value& doc) {
  return refuse_missing(
      "rez.records",
      done("write rez.records: ",
           c.execute("insert into rez.records (project_id, collection, doc) values ($1, $2, $3) on conflict "
                     "(project_id, collection) do update set doc = excluded.doc, updated_at = now()",
                     {Param::text(project), Param::text(collection), Param::json(doc)})));
}

Status pg_write_record(const std::string& project, const std::string& collection, const json::Value& doc) {
  return guarded<void>([&](CachedClient& c) { return write_record_on(c, project, collection, doc); });
}

Result<bool> pg_delete_record(const std::string& project, const std::string& collection) {
  return flag_or_absent_table("rez.records", guarded_table<bool>([&](CachedClient& c) -> TableResult<bool> {
    auto n = c.execute("delete from rez.records where project_id = $1 and collection = $2",
                       {Param::text(project), Param::text(collection)});
    if (!n) return std::unexpected(table_failure("delete from rez.records: ", n.error()));
    // Nothing to delete is a normal answer, false, and not a failure.
    return *n > 0;
  }));
}

// --- singletons and keyed documents -------------------------------------------------

Result<std::optional<json::Value>> pg_read_singleton(const std::string& table) {
  if (auto ok = names_ok({&table}); !ok) return std::unexpected(ok.error());
  // The schema lets only_one hold nothing but true, and it is the primary key, so this bare
  // condition matches at most one row.
  return ok_or_absent_table<json::Value>(table, guarded_table<std::optional<json::Value>>([&](CachedClient& c) {
    return opt_doc("read " + table + ": ", c.query_opt(fmt("select doc from {} where only_one", {table}), {}));
  }));
}

// Writing true as the key makes each call aim at the same row: the first inserts it, later ones
// replace doc and refresh updated_at.
Status insert_row_on(CachedClient& c, const std::string& table, const json::Value& doc) {
  if (auto ok = names_ok({&table}); !ok) return ok;
  return refuse_missing(
      table, done("write " + table + ": ",
                  c.execute(fmt("insert into {} (only_one, doc) values (true, $1) on conflict (only_one) do update set "
                                "doc = excluded.doc, updated_at = now()",
                                {table}),
                            {Param::json(doc)})));
}

Status pg_insert_row(const std::string& table, const json::Value& doc) {
  // insert_row_on checks the name again for its direct callers; checking here as well refuses a
  // bad name before a client is asked for.
  if (auto ok = names_ok({&table}); !ok) return ok;
  return guarded<void>([&](CachedClient& c) { return insert_row_on(c, table, doc); });
}

Result<std::optional<json::Value>> pg_rows_by_key(const std::string& table, const std::string& key_column,
                                                  const std::string& key) {
  if (auto ok = names_ok({&table, &key_column}); !ok) return std::unexpected(ok.error());
  return ok_or_absent_table<json::Value>(table, guarded_table<std::optional<json::Value>>([&](CachedClient& c) {
    return opt_doc("read " + table + ": ",
                   c.query_opt(fmt("select doc from {} where {} = $1", {table, key_column}), {Param::text(key)}));
  }));
}

Result<std::optional<json::Value>> pg_read_field_by_key(const std::string& table, const std::string& key_column,
                                                        const std::string& key, const std::string& field) {
  if (auto ok = names_ok({&table, &key_column, &field}); !ok) return std::unexpected(ok.error());
  return ok_or_absent_table<json::Value>(table, guarded_table<std::optional<json::Value>>([&](CachedClient& c) {
    // The field is listed first because its placeholder comes first. The -> operator yields JSON,
    // so the field "title" of {"title": "A"} comes back as the JSON string "A", and it yields SQL
    // null when the document lacks the key, which is why the column goes through the optional read
    // in opt_doc.
    return opt_doc("read " + table + ": ",
                   c.query_opt(fmt("select doc->'{}' from {} where {} = $1", {field, table, key_column}),
                               {Param::text(key)}));
  }));
}

Result<std::optional<json::Value>> pg_value_by_key(const std::string& table, const std::string& key_column,
                                                   const std::string& key, const std::string& field) {
  return pg_read_field_by_key(table, key_column, key, field);
}

// The column name is passed twice, once for the insert list and once for the conflict target.
// PostgreSQL rejects the statement unless that column alone has a unique index or is the primary
// key, so this suits tables keyed by one column, such as rez.projects by id, and not those keyed
// by project and path.
Status upsert_by_key_on(CachedClient& c, const std::string& table, const std::string& key_column,
                        const std::string& key, const json::Value& doc) {
  if (auto ok = names_ok({&table, &key_column}); !ok) return ok;
  return refuse_missing(
      table, done("write " + table + ": ", c.execute(fmt("insert into {} ({}, doc) values ($1, $2) on conflict ({}) do "
                                                         "update set doc = excluded.doc, updated_at = now()",
                                                         {table, key_column, key_column}),
                                                     {Param::text(key), Param::json(doc)})));
}

Status pg_upsert_by_key(const std::string& table, const std::string& key_column, const std::string& key,
                        const json::Value& doc) {
  if (auto ok = names_ok({&table, &key_column}); !ok) return ok;
  return guarded<void>([&](CachedClient& c) { return upsert_by_key_on(c, table, key_column, key, doc); });
}

Result<bool> pg_delete_by_key(const std::string& table, const std::string& key_column, const std::string& key) {
  if (auto ok = names_ok({&table, &key_column}); !ok) return std::unexpected(ok.error());
  return flag_or_absent_table(table, guarded_table<bool>([&](CachedClient& c) -> TableResult<bool> {
    auto n = c.execute(fmt("delete from {} where {} = $1", {table, key_column}), {Param::text(key)});
    if (!n) return std::unexpected(table_failure("delete from " + table + ": ", n.error()));
    return *n > 0;
  }));
}

Result<bool> pg_exists_by_key(const std::string& table, const std::string& key_column, const std::string& key) {
  if (auto ok = names_ok({&table, &key_column}); !ok) return std::unexpected(ok.error());
  return flag_or_absent_table(table, guarded_table<bool>([&](CachedClient& c) -> TableResult<bool> {
    // A select of exists gives one row whether or not the key is there, so a missing key arrives
    // as false and not as an absent row.
    auto row = c.query_one(fmt("select exists(select 1 from {} where {} = $1)", {table, key_column}),
                           {Param::text(key)});
    if (!row) return std::unexpected(table_failure("", row.error()));
    auto yes = row->boolean(0);
    if (!yes) return std::unexpected(plain(yes.error()));
    return *yes;
  }));
}

Result<std::vector<json::Value>> pg_read_all(const std::string& table, const std::string& order_column) {
  if (auto ok = names_ok({&table, &order_column}); !ok) return std::unexpected(ok.error());
  return vec_or_absent_table<json::Value>(table, guarded_table<std::vector<json::Value>>([&](CachedClient& c) {
    // Nulls are not skipped here, because the schema's document tables declare doc not null.
    return docs("read " + table + ": ", c.query(fmt("select doc from {} order by {}", {table, order_column}), {}),
                false);
  }));
}

Result<std::vector<json::Value>> pg_docs_ordered(const std::string& table, const std::string& order_column) {
  return pg_read_all(table, order_column);
}

Result<std::vector<json::Value>> pg_values_ordered(const std::string& table, const std::string& order_column,
                                                   const std::string& field) {
  if (auto ok = names_ok({&table, &order_column, &field}); !ok) return std::unexpected(ok.error());
  return vec_or_absent_table<json::Value>(table, guarded_table<std::vector<json::Value>>([&](CachedClient& c) {
    // Documents without the field give SQL null and are dropped, so the values cannot be matched
    // by position with the result of pg_read_all.
    return docs("read " + table + ": ",
                c.query(fmt("select doc->'{}' from {} order by {}", {field, table, order_column}), {}), true);
  }));
}

// --- artifacts and assets -------------------------------------------------------------

Result<std::optional<std::string>> pg_read_artifact(const std::string& project, const std::string& path) {
  // This uses guarded and not guarded_table, so a missing rez.artifacts is reported as an error;
  // the empty optional means only that the row is not there.
  return guarded<std::optional<std::string>>([&](CachedClient& c) -> Result<std::optional<std::string>> {
    auto r = c.query_opt("select body from rez.artifacts where project_id = $1 and path = $2",
                         {Param::text(project), Param::text(path)});
    if (!r) return std::unexpected(as_error(r.error()));
    if (!*r) return std::optional<std::string>();
    auto t = (*r)->text(0);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  });
}

Status write_artifact_on(CachedClient& c, const std::string& project, const std::string& path,
                         const std::string& body) {
  // No refuse_missing here: if the table is missing, the caller gets the server's own message
  // behind the artifact prefix.
  return without_state(done("write artifact " + path + ": ",
                            c.execute("insert into rez.artifacts (project_id, path, body) values ($1, $2, $3) on "
                                      "conflict (project_id, path) do update set body = excluded.body, updated_at = "
                                      "now()",
                                      {Param::text(project), Param::text(path), Param::text(body)})));
}

Status pg_write_artifact(const std::string& project, const std::string& path, const std::string& body) {
  return guarded<void>([&](CachedClient& c) { return write_artifact_on(c, project, path, body); });
}

Result<std::vector<std::string>> pg_list_artifact_paths(const std::string& project) {
  return guarded<std::vector<std::string>>([&](CachedClient& c) -> Result<std::vector<std::string>> {
    auto rows = c.query_once("select path from rez.artifacts where project_id = $1 order by path",
                             {Param::text(project)});
    if (!rows) return std::unexpected(as_error(rows.error()));
    return text_rows(*rows);
  });
}

Result<std::vector<std::string>> pg_list_asset_paths(const std::string& project) {
  return guarded<std::vector<std::string>>([&](CachedClient& c) -> Result<std::vector<std::string>> {
    auto rows =
        c.query_once("select path from rez.assets where project_id = $1 order by path", {Param::text(project)});
    if (!rows) return std::unexpected(as_error(rows.error()));
    return text_rows(*rows);
  });
}

Result<std::optional<std::string>> pg_read_asset(const std::string& project, const std::string& path) {
  return guarded<std::optional<std::string>>([&](CachedClient& c) -> Result<std::optional<std::string>> {
    auto r = c.query_opt_once("select bytes from rez.assets where project_id = $1 and path = $2",
                              {Param::text(project), Param::text(path)});
    if (!r) return std::unexpected(as_error(r.error()));
    if (!*r) return std::optional<std::string>();
    auto b = (*r)->bytes(0);
    if (!b) return std::unexpected(b.error());
    return std::optional<std::string>(std::move(*b));
  });
}

// The first bytes stored under a path stay. A second write to the same project and path does
// nothing and still succeeds, unlike write_artifact_on, which replaces the body. Changed content
// therefore needs a new path.
Status write_asset_on(CachedClient& c, const std::string& project, const std::string& path, const std::string& bytes) {
  auto r = c.query_once(
      "insert into rez.assets (project_id, path, bytes) values ($1, $2, $3) on conflict (project_id, path) do "
      "nothing",
      {Param::text(project), Param::text(path), Param::bytes(bytes)});
  if (!r) return std::unexpected(prefixed("write asset " + path + ": ", r.error()));
  return {};
}

Status pg_write_asset(const std::string& project, const std::string& path, const std::string& bytes) {
  return guarded<void>([&](CachedClient& c) { return write_asset_on(c, project, path, bytes); });
}

// --- the changelog ------------------------------------------------------------------------

Result<std::vector<json::Value>> pg_read_changelog(const std::string& project) {
  return guarded<std::vector<json::Value>>([&](CachedClient& c) -> Result<std::vector<json::Value>> {
    auto rows = c.query_once("select seq, entry from rez.changelog where project_id = $1 order by seq",
                             {Param::text(project)});
    if (!rows) return std::unexpected(as_error(rows.error()));
    return changelog_rows(*rows);
  });
}

Result<std::vector<json::Value>> pg_read_changelog_tail(const std::string& project, std::int64_t limit) {
  return guarded<std::vector<json::Value>>([&](CachedClient& c) -> Result<std::vector<json::Value>> {
    // Sorting downwards is what makes the limit keep the newest entries, and the result is handed
    // on newest first.
    auto rows = c.query("select seq, entry from rez.changelog where project_id = $1 order by seq desc limit $2",
                        {Param::text(project), Param::int64(limit)});
    if (!rows) return std::unexpected(as_error(rows.error()));
    return changelog_rows(*rows);
  });
}

Result<std::vector<json::Value>> pg_changelog_tail(const std::string& project, std::int64_t n) {
  auto r = pg_read_changelog_tail(project, n);
  // Turns the newest-first rows into reading order: with entries 0 to 4 and n = 2, the query gives
  // 4, 3 and the caller gets 3, 4. A failure passes through untouched.
  if (r) std::reverse(r->begin(), r->end());
  return r;
}

// Stores the entry under a number the caller chose, replacing an entry already there. The row's
// "at" column is not in the update, so a replaced entry keeps the time of its first insert.
Status put_changelog_entry_on(CachedClient& c, const std::string& project, std::int64_t seq, const json::Value& entry) {
  auto r = c.query_once(
      "insert into rez.changelog (project_id, seq, entry) values ($1, $2, $3) on conflict (project_id, seq) do "
      "update set entry = excluded.entry",
      {Param::text(project), Param::int64(seq), Param::json(entry)});
  if (!r) return std::unexpected(prefixed("changelog: ", r.error()));
  return {};
}

Status pg_put_changelog_entry(const std::string& project, std::int64_t seq, const json::Value& entry) {
  return guarded<void>([&](CachedClient& c) { return put_changelog_entry_on(c, project, seq, entry); });
}

Status pg_append_changelog(const std::string& project, const json::Value& entry) {
  return guarded<void>([&](CachedClient& c) -> Status {
    // Two appends of one project take turns on the project's lock, so the
    // second sees the first's number and never collides on (project_id, seq).
    auto fail_with_rollback = [&](const PgError& e) -> Status {
      (void)c.batch("rollback");
      // The result of the rollback is dropped so that the caller sees the error that caused it.
      // Without the rollback the connection would stay in the failed transaction, and PostgreSQL
      // would refuse further statements on it.
      return std::unexpected(prefixed("append changelog: ", e));
    };
    // If begin fails, no transaction was opened, so there is nothing to roll back.
    if (auto b = c.batch("begin"); !b) return std::unexpected(prefixed("append changelog: ", b.error()));
    // The lock belongs to the transaction, so it must follow begin, and commit or rollback
    // releases it. Two projects whose names hash alike would only wait for each other.
    if (auto l = c.query("select pg_advisory_xact_lock(hashtextextended('rez.changelog:' || $1, 0))",
                         {Param::text(project)});
        !l)
      return fail_with_rollback(l.error());
    // An aggregate without group by gives one row even when nothing matches, so a project's first
    // entry is inserted too, with number 0; after a highest number of 4 the next is 5.
    if (auto ins = c.execute(
            "insert into rez.changelog (project_id, seq, entry) select $1, coalesce(max(seq) + 1, 0), $2 from "
            "rez.changelog where project_id = $1",
            {Param::text(project), Param::json(entry)});
        !ins)
      return fail_with_rollback(ins.error());
    if (auto cm = c.batch("commit"); !cm) return fail_with_rollback(cm.error());
    return {};
  });
}

// Computes the number as pg_append_changelog does, 0 for a project without entries, but reading it
// reserves nothing.
Result<std::int64_t> pg_next_changelog_seq(const std::string& project) {
  return guarded<std::int64_t>([&](CachedClient& c) -> Result<std::int64_t> {
    auto row = c.query_one("select coalesce(max(seq) + 1, 0) from rez.changelog where project_id = $1",
                           {Param::text(project)});
    if (!row) return std::unexpected(as_error(row.error()));
    return row->int64(0);
  });
}

// --- removing a project ---------------------------------------------------------------

Status pg_purge_project(const std::string& project) {
  return guarded<void>([&](CachedClient& c) -> Status {
    std::vector<std::pair<const char*, const char*>> present;
    // The tables are looked up before the transaction starts, because a delete from a missing
    // table would abort the transaction and lose the whole purge. to_regclass answers null for an
    // unknown name instead of raising an error, so a missing table is noted and passed over.
    for (const auto& [table, column] : kProjectTables) {
      auto row = c.query_one_once("select to_regclass($1) is not null", {Param::text(table)});
      if (!row) return std::unexpected(prefixed(std::string("check ") + table + ": ", row.error()));
      auto there = row->boolean(0);
      if (!there) return std::unexpected(there.error());
      if (*there) present.emplace_back(table, column);
      else note_absent_table(table);
    }
    if (auto b = c.batch("begin"); !b) return std::unexpected(as_error(b.error()));
    // One transaction covers all the deletes: a failure in any table rolls back the earlier ones,
    // so the project is removed from the present tables together or not at all.
    for (const auto& [table, column] : present) {
      auto d = c.query_once(fmt("delete from {} where {} = $1", {table, column}), {Param::text(project)});
      if (!d) {
        (void)c.batch("rollback");
        return std::unexpected(prefixed(std::string("delete from ") + table + ": ", d.error()));
      }
    }
    if (auto cm = c.batch("commit"); !cm) {
      (void)c.batch("rollback");
      return std::unexpected(as_error(cm.error()));
    }
    return {};
  });
}

// --- the memory-engine sync cache and single-row reads -------------------------------------

Status forget_dodezidov_doc(const std::string& project, const std::string& document) {
  return guarded<void>([&](CachedClient& c) -> Status {
    // Deleting a row that is not there also succeeds, so forgetting a document twice does no harm.
    auto r = c.query_once("delete from rez.dodezidov_sync where project_id = $1 and document_id = $2",
                          {Param::text(project), Param::text(document)});
    if (!r) return std::unexpected(as_error(r.error()));
    return {};
  });
}

Status record_dodezidov_sync(const std::string& project, const std::string& document, const std::string& hash,
                             const std::string& status, const std::optional<std::string>& error) {
  return guarded<void>([&](CachedClient& c) -> Status {
    // One row is kept per project and document. On conflict, excluded.synced_at is the now() of
    // this attempt, and an unset error is written as null, which clears the message left by an
    // earlier failed sync.
    auto r = c.query_once(
        "insert into rez.dodezidov_sync (project_id, document_id, hash, synced_at, status, error) values ($1, $2, "
        "$3, now(), $4, $5) on conflict (project_id, document_id) do update set hash = excluded.hash, synced_at = "
        "excluded.synced_at, status = excluded.status, error = excluded.error",
        {Param::text(project), Param::text(document), Param::text(hash), Param::text(status),
         error ? Param::text(*error) : Param::null()});
    if (!r) return std::unexpected(as_error(r.error()));
    return {};
  });
}

namespace {
// The text counterpart of opt_doc for callers that need no missing-table test: no row gives an
// empty optional, while a failed query is an error behind the prefix.
Result<std::optional<std::string>> opt_text_row(const std::string& prefix, Result<std::optional<Row>, PgError> r) {
  if (!r) return std::unexpected(prefixed(prefix, r.error()));
  if (!*r) return std::optional<std::string>();
  return (*r)->opt_text(0);
}
}  // namespace

Result<std::optional<std::string>> dodezidov_hash(const std::string& project, const std::string& document) {
  return guarded<std::optional<std::string>>([&](CachedClient& c) {
    return opt_text_row("", c.query_opt_once("select hash from rez.dodezidov_sync where project_id = $1 and "
                                             "document_id = $2",
                                             {Param::text(project), Param::text(document)}));
  });
}

Result<std::optional<std::string>> graphql_version() {
  return guarded<std::optional<std::string>>([&](CachedClient& c) {
    // pg_extension lists what is installed in the current database, so the answer is empty when
    // pg_graphql is merely available on the server.
    return opt_text_row("", c.query_opt_once("select extversion from pg_extension where extname = 'pg_graphql'"));
  });
}

Result<std::optional<json::Value>> get_kg_meta(const std::string& project) {
  return guarded<std::optional<json::Value>>([&](CachedClient& c) {
    // guarded works with plain errors, so the SQLSTATE is dropped, and a missing table is a
    // failure here where pg_read_record has its own handling for it.
    return without_state(opt_doc("read rez.kg_meta: ",
                   c.query_opt_once("select doc from rez.kg_meta where project_id = $1", {Param::text(project)})));
  });
}

Result<std::optional<json::Value>> get_kg_node(const std::string& project, const std::string& id) {
  return guarded<std::optional<json::Value>>([&](CachedClient& c) {
    return without_state(opt_doc("read rez.kg_nodes: ",
                                 c.query_opt_once("select doc from rez.kg_nodes where project_id = $1 and id = $2",
                                                  {Param::text(project), Param::text(id)})));
  });
}

Result<std::optional<std::string>> read_vault_secret(const DbPool& pool, const std::string& name) {
  // Runs on the pool the caller names, not on the shared connection. The view comes with the vault
  // extension, so without that the read fails; a name the vault does not hold gives an empty
  // optional.
  return on_pool<std::optional<std::string>>(pool, [&](CachedClient& c) {
    return opt_text_row("read secret: ", c.query_opt_once("select decrypted_secret from vault.decrypted_secrets "
                                                          "where name=$1",
                                                          {Param::text(name)}));
  });
}

}  // namespace rez::db

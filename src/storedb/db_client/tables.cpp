/*
 * Reads table and column names from the server's catalog, counts rows, and moves whole tables
 * through COPY as one in-memory string. The catalog lists share one helper that flattens a
 * single-column result, while the two COPY functions drive libpq directly on the caller's raw
 * connection. A COPY statement is built first by copy_statement, from columns such as
 * list_copy_columns gives, and then handed to copy_out or copy_in. Both of these read results
 * until libpq returns null, because the connection takes no new command before that.
 */
#include "storedb/db_client/tables.hpp"

#include <algorithm>

#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/pq_lib.hpp"

namespace rez::db {

namespace {

// Takes the query's result directly, so callers can pass the call through and a server error
// becomes a plain one here. One cell that cannot be read as text fails the whole list; no rows
// give an empty list.
Result<std::vector<std::string>> first_column(Result<Rows, PgError> r) {
  if (!r) return std::unexpected(as_error(r.error()));
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) {
    auto t = r->text(i, 0);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// libpq ends its messages with a newline, which would otherwise break the one-line errors built
// below.
std::string trimmed_tables(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<std::vector<std::string>> list_tables(CachedClient& c) {
  return first_column(c.query(
      "select table_name::text from information_schema.tables where table_schema = 'rez' order by table_name", {}));
}

// Schema and table are bound as values and compared with the catalog's own text, so they must
// arrive unquoted; a name passed through quoted_name would match nothing.
Result<std::vector<std::string>> list_columns(CachedClient& c, const std::string& schema, const std::string& table) {
  return first_column(c.query(
      "select column_name::text from information_schema.columns where table_schema = $1 and table_name = $2 order by "
      "ordinal_position",
      {Param::text(schema), Param::text(table)}));
}

Result<std::vector<std::string>> list_copy_columns(CachedClient& c, const std::string& schema,
                                                   const std::string& table) {
  // Identity columns also have is_generated = 'NEVER', so they stay in the list and their values
  // travel with the copy.
  return first_column(c.query(
      "select column_name::text from information_schema.columns where table_schema = $1 and table_name = $2 and "
      "is_generated = 'NEVER' order by ordinal_position",
      {Param::text(schema), Param::text(table)}));
}

Result<std::map<std::string, std::int64_t>> count_rows(CachedClient& c, const std::vector<std::string>& names) {
  std::map<std::string, std::int64_t> out;
  for (const auto& name : names) {
    // to_regclass yields null for an unknown table instead of raising an error, which would abort
    // a transaction the caller has open. It parses its text as an identifier, so the name needs
    // quotes even as a parameter: unquoted, Foo would be looked up as foo.
    auto exists = c.query_one("select to_regclass($1) is not null", {Param::text("rez." + quoted_name(name))});
    if (!exists) return fail("count " + name + ": " + error_text(exists.error()));
    auto yes = exists->boolean(0);
    if (!yes) return fail("count " + name + ": " + yes.error().message);
    // A missing table gets no entry at all, which keeps it distinct from an existing table with 0
    // rows.
    if (!*yes) continue;
    // A table name cannot be a bound parameter, so it is spliced into the statement through
    // quoted_name.
    auto n = c.query_one_once("select count(*) from rez." + quoted_name(name));
    if (!n) return fail("count " + name + ": " + error_text(n.error()));
    auto count = n->int64(0);
    if (!count) return fail("count " + name + ": " + count.error().message);
    out[name] = *count;
  }
  return out;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  // For example, a"b comes out as "a""b", which the server reads back as the one name a"b.
  for (char ch : name) {
    if (ch == '"') out += "\"\"";
    else out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string copy_statement(std::string_view schema, std::string_view table, const std::vector<std::string>& columns,
                           bool out) {
  std::string cols;
  // The separator is chosen while cols is still empty for the first column, so a and b give "a",
  // "b". At least one column is needed, as an empty pair of parentheses is not valid COPY syntax.
  for (const auto& col : columns) cols += (cols.empty() ? "" : ", ") + quoted_name(col);
  return "COPY " + quoted_name(schema) + "." + quoted_name(table) + " (" + cols +
         (out ? ") TO STDOUT" : ") FROM STDIN");
}

Result<std::string> copy_out(CachedClient& c, const std::string& statement, const std::string& label) {
  pg_conn* conn = c.raw();
  PGresult* start = pq().exec(conn, statement.c_str());
  if (!start || pq().resultStatus(start) != PGRES_COPY_OUT) {
    // The text is copied before the result is cleared, since the message belongs to the result.
    // With no result at all, only the connection can say why.
    std::string why = trimmed_tables(start ? pq().resultErrorMessage(start) : pq().errorMessage(conn));
    pq().clear(start);
    while (PGresult* more = pq().getResult(conn)) pq().clear(more);
    return fail("copy out " + label + ": " + why);
  }
  pq().clear(start);
  std::string data;
  while (true) {
    char* buf = nullptr;
    // With the last argument 0 the call blocks until a row is ready. A positive n is the row's
    // length in a buffer libpq allocated, which must go back through freemem; -2 is an error.
    int n = pq().getCopyData(conn, &buf, 0);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      pq().freemem(buf);
      continue;
    }
    if (buf) pq().freemem(buf);
    if (n == -2) {
      std::string why = trimmed_tables(pq().errorMessage(conn));
      while (PGresult* more = pq().getResult(conn)) pq().clear(more);
      return fail("read the copy of " + label + ": " + why);
    }
    break;  // -1: the copy is complete
  }
  std::string finish;
  // The end of the data does not prove success: the server's final verdict comes only as a result
  // here, so the data is held back until every result has been checked. The first error is the one
  // kept.
  while (PGresult* r = pq().getResult(conn)) {
    if (pq().resultStatus(r) != PGRES_COMMAND_OK && finish.empty()) finish = trimmed_tables(pq().resultErrorMessage(r));
    pq().clear(r);
  }
  if (!finish.empty()) return fail("read the copy of " + label + ": " + finish);
  return data;
}

Result<std::uint64_t> copy_in(CachedClient& c, const std::string& statement, const std::string& data,
                              const std::string& label) {
  pg_conn* conn = c.raw();
  PGresult* start = pq().exec(conn, statement.c_str());
  if (!start || pq().resultStatus(start) != PGRES_COPY_IN) {
    std::string why = trimmed_tables(start ? pq().resultErrorMessage(start) : pq().errorMessage(conn));
    pq().clear(start);
    // A statement that was not a COPY at all may have left a result queue.
    while (PGresult* more = pq().getResult(conn)) pq().clear(more);
    return fail("copy in " + label + ": " + why);
  }
  pq().clear(start);
  bool written = true;
  // putCopyData takes its length as an int, so the data goes in pieces of 1,048,576 bytes. A piece
  // may end in the middle of a row, which the protocol allows; 2.5 MiB goes as 1, 1 and 0.5 MiB.
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; written && at < data.size(); at += kChunk)
    written = pq().putCopyData(conn, data.data() + at, static_cast<int>(std::min(kChunk, data.size() - at))) == 1;
  if (!written) {
    // Saved first, because the calls that end the copy and drain the results can replace the
    // connection's message. Ending with an error text makes the server fail the COPY instead of
    // keeping the rows already sent.
    std::string why = pq().errorMessage(conn);
    (void)pq().putCopyEnd(conn, "write failed");
    while (PGresult* more = pq().getResult(conn)) pq().clear(more);
    return fail("write the copy of " + label + ": " + why);
  }
  // Success here means only that the end marker was sent; whether the rows were accepted shows in
  // the results that follow.
  bool ended = pq().putCopyEnd(conn, nullptr) == 1;
  std::string finish_error;
  std::uint64_t rows = 0;
  while (PGresult* r = pq().getResult(conn)) {
    if (pq().resultStatus(r) != PGRES_COMMAND_OK) {
      if (finish_error.empty()) {
        // The primary field is the bare message without severity, detail or context; the full text
        // serves when that field is absent.
        const char* primary = pq().resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        finish_error = primary ? primary : pq().resultErrorMessage(r);
      }
    } else if (const char* n = pq().cmdTuples(r); n && *n) {
      // The count arrives as decimal text, "42" for a COPY of 42 rows.
      rows = std::strtoull(n, nullptr, 10);
    }
    pq().clear(r);
  }
  // The connection's message is used only when no result has already explained the failure.
  if (!ended && finish_error.empty()) finish_error = pq().errorMessage(conn);
  if (!finish_error.empty()) return fail("finish the copy of " + label + ": " + trimmed_tables(finish_error));
  return rows;
}

}  // namespace rez::db

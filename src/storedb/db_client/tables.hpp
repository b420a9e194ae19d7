#pragma once
// Whole-table jobs of the `rez` schema: its tables and their columns, the
// row counts of named tables, and a table's content out of and into the
// server's COPY text format. Each runs on the caller's connection (inside a
// guarded or pooled job); names reach statements only quoted.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::db {

class CachedClient;

// The tables of schema `rez`, ascending.
Result<std::vector<std::string>> list_tables(CachedClient& c);
// The columns of one table in their declared order (empty: no such table).
Result<std::vector<std::string>> list_columns(CachedClient& c, const std::string& schema, const std::string& table);
// The same without generated columns, which COPY neither writes nor reads
// (the server computes them again on the way in).
Result<std::vector<std::string>> list_copy_columns(CachedClient& c, const std::string& schema,
                                                   const std::string& table);
// The rows of each named table of `rez` that exists, by name.
Result<std::map<std::string, std::int64_t>> count_rows(CachedClient& c, const std::vector<std::string>& names);

// A name between double quotes, a double quote inside it doubled.
std::string quoted_name(std::string_view name);
// COPY "schema"."table" ("a", "b") TO STDOUT (out) or FROM STDIN, every
// name through quoted_name.
std::string copy_statement(std::string_view schema, std::string_view table, const std::vector<std::string>& columns,
                           bool out);

// The bytes the server sends for a COPY ... TO STDOUT statement.
Result<std::string> copy_out(CachedClient& c, const std::string& statement, const std::string& label);
// Sends the COPY text to a COPY ... FROM STDIN statement; answers the rows
// the server took. Runs in whatever transaction the caller holds.
Result<std::uint64_t> copy_in(CachedClient& c, const std::string& statement, const std::string& data,
                              const std::string& label);

}  // namespace rez::db

#pragma once
// Database jobs for the test accounts, the bulk copy of a table and the
// secrets mirror's sidecar table. Plain C++; the client stays in jobs.cpp.
#include <cstdint>
#include <string>

#include "base/result/result.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::db {

inline constexpr const char* kTesterDatabase = "tester";
inline constexpr const char* kTesterRole = "app_tester";
inline constexpr const char* kReadonlyRole = "app_readonly";
// The comment that marks a role this system made.
inline constexpr const char* kRoleMarker = "rez-test-account";

// Makes sure the login role exists with this password: creates it (marked),
// resets the password of a role marked as ours, refuses one made by anyone
// else. The password never enters the statement text: the statement carries
// a SCRAM-SHA-256 verifier made by the client.
Status ensure_role(CachedClient& c, const std::string& role, const std::string& password);
// On the shared connection: the role and its access to the tester database
// (created for its owner app_tester).
Status role_access_job(const std::string& role, const std::string& password);
// The grants text inside the tester database, on a pool the caller opened.
Status schema_grants_job(const DbPool& pool, const std::string& grants);
std::string schema_grants_for(const std::string& role);

// Replaces the table's rows by the COPY text data in one transaction and
// answers how many rows it holds afterwards. The copy statement is the
// caller's ("COPY schema."table" (columns) FROM STDIN").
Result<std::int64_t> copy_table_job(const std::string& schema, const std::string& table,
                                    const std::string& copy_statement, const std::string& data);
// The copy statement of a table with all its columns, in their order.
Result<std::string> copy_statement_for(const std::string& schema, const std::string& table);

Status ensure_sidecar_table(CachedClient& c);

}  // namespace rez::db

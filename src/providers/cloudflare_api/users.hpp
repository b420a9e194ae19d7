#pragma once
// The identity Worker's users, kept in a D1 database of the account
// (tables `user` and `session`): listed and searched a page at a time with
// their session counts, banned or unbanned, given a role, signed out
// everywhere. Reached only through the D1 query API; every value a
// parameter. Which database: the workspace's `cloud.identityDatabase`
// (default "identity"), named, then found in the account's D1 list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/client.hpp"

namespace rez::cloudflare_api {

struct UsersQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> q;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  static const json::Record<UsersQuery>& json_record();
};

struct UserUpdateBody {
  std::optional<bool> banned;
  std::optional<std::string> ban_reason;
  std::optional<std::string> role;
  bool revoke_sessions = false;
  static const json::Record<UserUpdateBody>& json_record();
};

// The workspace's cloud.identityDatabase (even when empty), else "identity".
std::string identity_database_name(const std::filesystem::path& projects_root);

// The search as a LIKE pattern matched literally with '\' as the escape:
// "%" for none or blanks.
std::string like_pattern(const std::optional<std::string>& q);
// `banned` and `emailVerified` as booleans (a non-zero integer is true).
json::Value normalize_user_row(json::Value row);
inline json::Value user_row(json::Value row) { return normalize_user_row(std::move(row)); }

struct Statement {
  std::string sql;
  json::Array params;
};
Statement users_list_statement(const std::string& pattern, std::int64_t limit, std::int64_t offset);
Statement users_count_statement(const std::string& pattern);
Statement user_select_statement(std::string_view id);
inline Statement users_select(const std::string& pattern, std::int64_t limit, std::int64_t offset) {
  return users_list_statement(pattern, limit, offset);
}
inline Statement users_count(const std::string& pattern) { return users_count_statement(pattern); }
inline Statement user_select(std::string_view id) { return user_select_statement(id); }
Statement revoke_sessions_statement(std::string_view id);
// None when the body changes none of banned, banReason and role.
std::optional<Statement> user_update_statement(const UserUpdateBody& b, std::string_view id, const std::string& now);

// The id of the account's first D1 database of that name; 404 "no D1
// database named '<name>' — …" when none has it. Lists on every call.
Result<std::string, cloudflare::ErrorAnswer> identity_database_id(const cloudflare::Client& c, const std::string& name);
inline Result<std::string, cloudflare::ErrorAnswer> resolve_identity_database(const cloudflare::Client& c,
                                                                               const std::string& name) {
  return identity_database_id(c, name);
}
Result<json::Value, cloudflare::ErrorAnswer> list_identity_users(const std::filesystem::path& projects_root,
                                                                 const UsersQuery& q);
Result<json::Value, cloudflare::ErrorAnswer> update_identity_user(const std::filesystem::path& projects_root,
                                                                  std::string_view id, const UserUpdateBody& b);

}  // namespace rez::cloudflare_api

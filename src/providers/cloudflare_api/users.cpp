/*
 * Lists and changes the users held in a D1 database by sending SQL through the query API. Each
 * request first goes through identity_db, which turns credentials and the configured name into a
 * client and a database id; run then sends one statement and unwraps its rows. The statement
 * builders do no I/O, so their SQL and parameters can be checked alone. Errors travel back as
 * ErrorAnswer values, and the first one ends the request.
 */
#include "providers/cloudflare_api/users.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/config/store.hpp"

namespace rez::cloudflare_api {

using cloudflare::ErrorAnswer;

namespace {

// The subquery counts sessions per user through the alias u, so a statement using these columns
// must name the table `user u`.
constexpr const char* kUserColumns =
    "u.id, u.name, u.email, u.emailVerified, u.image, u.role, u.banned, u.banReason, u.banExpires, u.createdAt, "
    "u.updatedAt, (select count(*) from session s where s.userId = u.id) as sessions";
// Both sides of the `or` reuse ?1, so the pattern is bound once. The condition has no parentheses
// of its own: add them before joining it to another with `and`. In the SQL the escape is a single
// backslash.
constexpr const char* kUserMatch = "u.name like ?1 escape '\\' or u.email like ?1 escape '\\'";

// Accepts a JSON boolean or an integer, since SQLite has no boolean type of its own and stores
// such flags as 0 or 1. Null and text count as false.
bool truthy(const json::Value& v) {
  if (v.is_bool()) return v.as_bool();
  std::int64_t i = 0;
  return v.get_i64(i) && i != 0;
}

// The credentials, a client and the identity database's id.
struct IdentityDb {
  cloudflare::Client client;
  std::string id;
};

// The steps run from cheap to costly: credentials, client, then the lookup of the database by
// name. Each caller does this anew, so a renamed database or a changed setting applies on the next
// request.
Result<IdentityDb, ErrorAnswer> identity_db(const std::filesystem::path& root) {
  auto cred = cloudflare::credentials();
  if (!cred) return std::unexpected(cloudflare::not_configured());
  auto c = cloudflare::Client::make(*cred);
  if (!c) return std::unexpected(std::move(c.error()));
  auto id = identity_database_id(*c, identity_database_name(root));
  if (!id) return std::unexpected(std::move(id.error()));
  return IdentityDb{std::move(*c), std::move(*id)};
}

Result<json::Array, ErrorAnswer> run(const IdentityDb& db, const Statement& s) {
  auto r = cloudflare::d1_query(db.client, db.id, s.sql, s.params);
  if (!r) return std::unexpected(std::move(r.error()));
  return cloudflare::d1_first_rows(*r);
}

}  // namespace

Result<std::string, ErrorAnswer> identity_database_id(const cloudflare::Client& c, const std::string& name) {
  auto listed = cloudflare::fetch_d1_databases(c);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (listed->is_array())
    for (const auto& db : listed->as_array()) {
      const json::Value* n = db.is_object() ? db.find("name") : nullptr;
      if (!n || !n->is_string() || n->as_string() != name) continue;
      const json::Value* id = db.find("uuid");
      return id && id->is_string() ? id->as_string() : std::string();
    }
  return std::unexpected(cloudflare::json_error(
      404, "no D1 database named '" + name + "' — set config.cloud.identityDatabase, or create/rename one"));
}

const json::Record<UsersQuery>& UsersQuery::json_record() {
  // Built once, on the first call, and returned by reference afterwards.
  static const auto r = json::record<UsersQuery>("UsersQuery", json::field("q", &UsersQuery::q),
                                                 json::field("limit", &UsersQuery::limit),
                                                 json::field("offset", &UsersQuery::offset));
  return r;
}

const json::Record<UserUpdateBody>& UserUpdateBody::json_record() {
  // The strings are the names used in the JSON body, which differ from the members for banReason
  // and revokeSessions. The optional members keep "not sent" apart from a value such as false;
  // revokeSessions is a plain bool, so it falls back to false.
  static const auto r = json::record<UserUpdateBody>(
      "UserUpdateBody", json::field("banned", &UserUpdateBody::banned),
      json::field("banReason", &UserUpdateBody::ban_reason), json::field("role", &UserUpdateBody::role),
      json::field("revokeSessions", &UserUpdateBody::revoke_sessions).defaulted());
  return r;
}

// A workspace that cannot be read gives the default as well, not an error. cloud_status uses the
// same default for an unset name, so keep the two alike.
std::string identity_database_name(const std::filesystem::path& root) {
  if (auto w = config::read_workspace(config::store_for(root)); w && (*w)->cloud.identity_database)
    return *(*w)->cloud.identity_database;
  return "identity";
}

std::string like_pattern(const std::optional<std::string>& q) {
  const std::string t = q ? std::string(text::trim(*q)) : std::string();
  if (t.empty()) return "%";
  std::string out = "%";
  for (const char c : t) {
    // Escapes the two LIKE wildcards and the escape character itself. For example, a_b becomes
    // %a\_b%, which finds only a real underscore.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

json::Value normalize_user_row(json::Value row) {
  if (!row.is_object()) return row;
  // Only keys already present are rewritten; a row without them gains none.
  for (const char* key : {"banned", "emailVerified"})
    if (json::Value* v = row.as_object().find(key)) *v = json::Value(truthy(*v));
  return row;
}

// Parameter order must follow the numbers in the SQL: ?1 pattern, ?2 limit, ?3 offset.
Statement users_list_statement(const std::string& pattern, std::int64_t limit, std::int64_t offset) {
  return {std::string("select ") + kUserColumns + " from user u where " + kUserMatch +
              " order by u.createdAt desc limit ?2 offset ?3",
          json::Array{json::Value(pattern), json::Value(static_cast<long long>(limit)),
                      json::Value(static_cast<long long>(offset))}};
}

Statement users_count_statement(const std::string& pattern) {
  return {std::string("select count(*) as total from user u where ") + kUserMatch, json::Array{json::Value(pattern)}};
}

Statement user_select_statement(std::string_view id) {
  return {std::string("select ") + kUserColumns + " from user u where u.id = ?1", json::Array{json::Value(id)}};
}

Statement revoke_sessions_statement(std::string_view id) {
  return {"delete from session where userId = ?1", json::Array{json::Value(id)}};
}

// Builds the SET list from the members that were sent, leaving other columns alone. Column names
// are fixed literals here, and the values go only into params.
std::optional<Statement> user_update_statement(const UserUpdateBody& b, std::string_view id, const std::string& now) {
  if (!b.banned && !b.ban_reason && !b.role) return std::nullopt;
  Statement s;
  std::string sets;
  // Pushes the value first, so that the new size of params is its 1-based placeholder number. With
  // banned and role set, they become ?1 and ?2, updatedAt ?3 and the id ?4.
  auto assign = [&](const char* column, json::Value v) {
    s.params.push_back(std::move(v));
    if (!sets.empty()) sets += ", ";
    sets += std::string(column) + " = ?" + std::to_string(s.params.size());
  };
  if (b.banned) assign("banned", json::Value(*b.banned));
  if (b.ban_reason) assign("banReason", json::Value(*b.ban_reason));
  if (b.role) assign("role", json::Value(*b.role));
  assign("updatedAt", json::Value(now));
  s.params.push_back(json::Value(id));
  s.sql = "update user set " + sets + " where id = ?" + std::to_string(s.params.size());
  return s;
}

Result<json::Value, ErrorAnswer> list_identity_users(const std::filesystem::path& root, const UsersQuery& q) {
  auto db = identity_db(root);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string pattern = like_pattern(q.q);
  const std::int64_t offset = q.offset && *q.offset > 0 ? *q.offset : 0;
  // Absent gives 50; otherwise the value is held within 1 to 500, so 0 becomes 1 and 1000 becomes
  // 500. A negative offset counts as 0.
  const std::int64_t limit = q.limit ? std::clamp<std::int64_t>(*q.limit, 1, 500) : 50;
  auto rows = run(*db, users_list_statement(pattern, limit, offset));
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Array users;
  for (auto& r : *rows) users.push_back(normalize_user_row(std::move(r)));
  // The total covers every match of the same pattern, not just this page, so a pager can tell how
  // many pages there are.
  auto counted = run(*db, users_count_statement(pattern));
  if (!counted) return std::unexpected(std::move(counted.error()));
  std::int64_t total = 0;
  if (!counted->empty())
    if (const json::Value* t = counted->front().is_object() ? counted->front().find("total") : nullptr; !t || !t->get_i64(total))
      total = 0;
  return json::Value(json::Object{{"users", json::Value(std::move(users))}, {"total", static_cast<long long>(total)}});
}

Result<json::Value, ErrorAnswer> update_identity_user(const std::filesystem::path& root, std::string_view id,
                                                      const UserUpdateBody& b) {
  auto db = identity_db(root);
  if (!db) return std::unexpected(std::move(db.error()));
  // Change, sign-out and read run in this order so that the returned row shows the new values and
  // a session count taken after the deletion.
  if (auto change = user_update_statement(b, id, time::now_rfc3339()))
    if (auto done = run(*db, *change); !done) return std::unexpected(std::move(done.error()));
  if (b.revoke_sessions)
    if (auto done = run(*db, revoke_sessions_statement(id)); !done) return std::unexpected(std::move(done.error()));
  auto rows = run(*db, user_select_statement(id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An unknown id is noticed only here: the earlier statements match no rows for it and do not
  // fail.
  if (rows->empty()) return std::unexpected(cloudflare::json_error(404, "no such user: " + std::string(id)));
  return normalize_user_row(std::move(rows->front()));
}

}  // namespace rez::cloudflare_api
REZ_QUERY_RECORD(rez::cloudflare_api::UsersQuery);

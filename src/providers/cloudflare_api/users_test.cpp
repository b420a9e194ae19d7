/*
 * Checks the pure helpers behind the user list without any network: the search pattern, the
 * clean-up of rows, and the exact SQL with its parameters. Placeholder numbers and parameter order
 * are compared together, because a mismatch would bind a value to the wrong column.
 */
#include "providers/cloudflare_api/users.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::cloudflare_api {
namespace {

TEST(IdentityUsers, LikePatternsMatchTheSearchLiterally) {
  struct Case {
    std::optional<std::string> q;
    const char* pattern;
  };
  // Blank searches match everything and outer spaces are dropped. The last case holds all three
  // characters that need a backslash.
  const Case cases[] = {{std::nullopt, "%"}, {"", "%"}, {"   ", "%"}, {" ann ", "%ann%"}, {"a_b%c\\d", "%a\\_b\\%c\\\\d%"}};
  for (const auto& c : cases) EXPECT_EQ(like_pattern(c.q), c.pattern) << c.q.value_or("(none)");
}

TEST(IdentityUsers, RowsAndStatements) {
  json::Value row(json::Object{{"id", "u1"}, {"banned", 1}, {"emailVerified", 0}, {"role", "admin"}});
  EXPECT_EQ(json::write(normalize_user_row(row)), R"J({"id":"u1","banned":true,"emailVerified":false,"role":"admin"})J");
  // Null and the text "1" both become false: only booleans and integers can count as true.
  EXPECT_EQ(json::write(normalize_user_row(json::Value(json::Object{{"banned", nullptr}}))), R"J({"banned":false})J");
  EXPECT_EQ(json::write(normalize_user_row(json::Value(json::Object{{"banned", "1"}}))), R"J({"banned":false})J");

  // Revoking sessions touches no user column, so there is no update to run.
  UserUpdateBody none;
  none.revoke_sessions = true;
  EXPECT_FALSE(user_update_statement(none, "u1", "T"));
  UserUpdateBody b;
  b.banned = true;
  // The quote must arrive unchanged in params and leave the SQL text as it is.
  b.role = "x'; drop table user; --";
  auto s = user_update_statement(b, "u1", "2027-01-02T00:00:00Z");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sql, "update user set banned = ?1, role = ?2, updatedAt = ?3 where id = ?4");
  EXPECT_EQ(json::write(json::Value(s->params)), R"J([true,"x'; drop table user; --","2027-01-02T00:00:00Z","u1"])J");
  const auto list = users_list_statement("%", 50, 0);
  EXPECT_TRUE(list.sql.ends_with(" from user u where u.name like ?1 escape '\\' or u.email like ?1 escape '\\' order by "
                                 "u.createdAt desc limit ?2 offset ?3"))
      << list.sql;
}

}  // namespace
}  // namespace rez::cloudflare_api

// The D1 browser's SQL text: identifiers, column definitions, the split of
// a typed script and the read-only check that looks past the first word.
#include "providers/cloudflare_d1/sql.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::d1 {
namespace {

// Checks the two identifier helpers first, then runs column_def over a table of columns written as
// JSON.
TEST(D1Sql, IdentifiersAndColumnDefinitions) {
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_ident(""), "\"\"");
  const std::string l128(128, 'a'), l129(129, 'a');
  // 128 and 129 letters sit on either side of the length limit; é fails because its UTF-8 bytes
  // are not ASCII letters.
  for (const auto& [s, want] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"1a", false}, {"a-b", false}, {l129, false}, {"_ab1", true}, {l128, true}, {"é", false}})
    EXPECT_EQ(is_ident(s), want) << s;

  // The column is JSON text so that a row can leave "default" out or set it to null, two cases
  // that column_def tells apart.
  struct Case {
    const char* column;  // JSON: name, type, notnull, unique, default
    bool pk;
    const char* want;  // the definition, or "!" and the refusal
  };
  // The accepted rows cover each kind of default, the fixed order of the clauses and UNIQUE left
  // out beside PRIMARY KEY. The refused rows fail one check each: default, type, name.
  const Case cases[] = {
      {R"J({"name":"n","type":"text"})J", false, R"J("n" TEXT)J"},
      {R"J({"name":"n","type":"TeXt","notnull":true,"default":"it's"})J", false, R"J("n" TEXT NOT NULL DEFAULT 'it''s')J"},
      {R"J({"name":"f","type":"integer","default":false})J", false, R"J("f" INTEGER DEFAULT 0)J"},
      {R"J({"name":"f","type":"real","default":1.5})J", false, R"J("f" REAL DEFAULT 1.5)J"},
      {R"J({"name":"n","type":"text","default":null})J", false, R"J("n" TEXT DEFAULT NULL)J"},
      {R"J({"name":"id","type":"integer","notnull":true,"unique":true})J", true, R"J("id" INTEGER PRIMARY KEY NOT NULL)J"},
      {R"J({"name":"u","type":"blob","unique":true})J", false, R"J("u" BLOB UNIQUE)J"},
      {R"J({"name":"n","type":"text","default":[1]})J", false, "!a DDL default must be a string, number, boolean, or null"},
      {R"J({"name":"n","type":"varchar(3)"})J", false, "!unsupported column type: varchar(3)"},
      {R"J({"name":"n;drop","type":"text"})J", false, "!invalid column name: n;drop"},
  };
  for (const auto& c : cases) {
    const json::Value v = json::parse(c.column).value();
    DdlColumn col;
    col.name = v.find("name")->as_string();
    col.type = v.find("type")->as_string();
    // find gives null for an absent member, so a flag that a row leaves out reads as false.
    col.notnull = v.find("notnull") && v.find("notnull")->as_bool();
    col.unique = v.find("unique") && v.find("unique")->as_bool();
    // A present null still sets default_value, to a JSON null; an absent member leaves the
    // optional empty.
    if (const json::Value* d = v.find("default")) col.default_value = *d;
    // The key flag goes in as the argument; col.pk keeps its default, even in the row that expects
    // PRIMARY KEY.
    auto got = column_def(col, c.pk);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.column;
      // Adding 1 skips the "!" that marks a refusal, leaving the bare message.
      EXPECT_EQ(got.error().message, c.want + 1);
    } else {
      ASSERT_TRUE(got) << c.column << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Covers the steps that typed SQL goes through before it is judged: the split, the first keyword
// and the search for parameters.
TEST(D1Sql, SplitFirstKeywordAndPlaceholders) {
  using V = std::vector<std::string>;
  struct Case {
    const char* script;
    V want;
  };
  const Case cases[] = {
      {"select 1; select 2;", {"select 1", "select 2"}},
      {";;  ;", {}},
      {"-- only\n/* comments */", {}},
      {"select ';' as x -- c\n; select 2", {"select ';' as x", "select 2"}},
      {"select \"a;b\" from t; -- trailing\n  ", {"select \"a;b\" from t"}},
      {"select 'it''s; fine'; select 2", {"select 'it''s; fine'", "select 2"}},
      {"select 'open; never closed", {"select 'open; never closed"}},
      {"select/*x*/1", {"select 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_statements(c.script), c.want) << c.script;

  // Leading spaces and the tab are skipped, the "(" ends the word, and the result is lower-cased.
  EXPECT_EQ(first_keyword("  \tWITH(x) as (select 1) select 1"), "with");
  EXPECT_EQ(first_keyword("SELECT* from t"), "select*");
  // "select*" is not in the list of reading keywords, so this spelling is refused although it only
  // reads.
  EXPECT_FALSE(is_read_only_keyword(first_keyword("SELECT* from t")));
  EXPECT_EQ(first_keyword("(select 1)"), "");

  // One "?" stands in single and one in double quotes, so neither counts.
  EXPECT_FALSE(has_placeholder("select '?' , \"a?\" from t"));
  // A numbered parameter counts as well, since the "?" alone decides.
  EXPECT_TRUE(has_placeholder("select * from t where id = ?1"));
  // The doubled quote closes and reopens the text, so the later "?" is found outside it.
  EXPECT_TRUE(has_placeholder("select 'it''s' where a = ?"));
}

// Pairs statements that only read with near twins that change something, to show that position and
// quoting matter, not just the presence of a word.
TEST(D1Sql, ReadOnlyLooksPastTheFirstWord) {
  struct Case {
    const char* statement;
    const char* refusal;  // empty: it only reads
  };
  const Case cases[] = {
      {"select * from t", ""},
      {"SELECT name FROM t WHERE name = 'delete from t'", ""},
      {"select \"update\" from t", ""},
      {"select replace(name, 'a', 'b') from t", ""},
      {"pragma table_info(\"t\")", ""},
      {"pragma main.index_list(t)", ""},
      {"pragma user_version", ""},
      {"explain query plan select 1", ""},
      {"values (1), (2)", ""},
      {"delete from t", "read-only mode refuses this statement (starts with 'delete')"},
      {"with x as (select 1) delete from t", "read-only mode refuses this statement (it holds 'delete')"},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "read-only mode refuses this statement (it holds 'insert')"},
      {"with x as (select 1) replace into t values (1)", "read-only mode refuses this statement (it holds 'replace')"},
      {"pragma user_version = 5", "read-only mode refuses this statement (it holds '=')"},
      {"pragma journal_mode(delete)", "read-only mode refuses this statement (it holds 'delete')"},
      {"pragma user_version(5)", "read-only mode refuses this statement (it holds '(')"},
      {"select 1 from t; attach 'x' as y", "read-only mode refuses this statement (it holds 'attach')"},
  };
  for (const auto& c : cases) {
    auto got = read_only_refusal(c.statement);
    // An empty refusal text means that no refusal is expected.
    if (!*c.refusal) {
      EXPECT_FALSE(got) << c.statement << ": " << got.value_or("");
    } else {
      // ASSERT stops the test here, because the next line dereferences got.
      ASSERT_TRUE(got) << c.statement;
      EXPECT_EQ(*got, c.refusal);
    }
  }
}

}  // namespace
}  // namespace rez::d1

// The D1 browser's pure pieces: filter conditions, CSV cells and the
// download header of an export.
#include "providers/cloudflare_d1/browse.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::d1 {
namespace {

TEST(D1Browse, FiltersCellsAndDownloadNames) {
  auto w = where_clause(json::parse(R"J([{"col":"a\"b","op":"eq","value":1},{"col":"c","op":"is_null"},)J"
                                    R"J({"col":"d","op":"gte"}])J")
                            .value()
                            .as_array(),
                        1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->text, R"J("a""b" = ?1 and "c" is null and "d" >= ?2)J");
  EXPECT_EQ(json::write(json::Value(w->values)), "[1,null]");
  auto bad = where_clause(json::parse(R"J([{"col":"a","op":"EQ"}])J").value().as_array(), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(json::write(json::Value(bad.error().body)), R"J({"error":"unknown filter op: EQ"})J");

  struct Cell {
    const char* json;
    const char* csv;
  };
  for (const auto& c : std::initializer_list<Cell>{{"null", ""},
                                                   {"true", "1"},
                                                   {"false", "0"},
                                                   {"1.5", "1.5"},
                                                   {R"J("a,b")J", R"J("a,b")J"},
                                                   {R"J("say \"hi\"")J", R"J("say ""hi""")J"},
                                                   {R"J("two\nlines")J", "\"two\nlines\""},
                                                   {"[1]", "[1]"},
                                                   {R"J({"k":1,"j":2})J", R"J("{""k"":1,""j"":2}")J"}})
    EXPECT_EQ(csv_cell(json::parse(c.json).value()), c.csv) << c.json;

  struct Name {
    std::string table;
    const char* want;
  };
  for (const auto& n : std::initializer_list<Name>{
           {"a\"b", R"J(attachment; filename="ab.csv")J"},
           {std::string("x\r\ny\x01") + "z", R"J(attachment; filename="xyz.csv")J"},
           {"naïve", R"J(attachment; filename="na_ve.csv"; filename*=UTF-8''na%C3%AFve.csv)J"},
           {"back\\slash", R"J(attachment; filename="backslash.csv")J"}})
    EXPECT_EQ(content_disposition(n.table, "csv"), n.want) << n.table;
}

}  // namespace
}  // namespace rez::d1

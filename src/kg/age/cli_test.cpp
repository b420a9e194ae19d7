// rezdev age and rezdev dodezidov run as child processes: the plan of a
// query, a refusal's sentence with exit 1, names, and the HTML reader.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"

using rez::testing::rezdev;

namespace {

// Checks that the command line passes on what the library decides: a plan as JSON on standard
// output with exit 0, a refusal on standard error with exit 1.
TEST(AgeCli, PlanRefusalsAndNames) {
  REZ_NEED_REZDEV();
  auto ok = rezdev("age plan", R"({"projectId":"p1","query":"match (n) return n.id, n.title as title limit 5000"})");
  ASSERT_EQ(ok.code, 0) << ok.err;
  auto v = rez::json::parse(ok.out);
  ASSERT_TRUE(v) << ok.out;
  EXPECT_EQ(rez::json::write(*v->find("columns")), R"(["n.id","title"])");
  // The closing tag straight after the number shows that 5000 was lowered to 500 and that nothing
  // was added behind it.
  EXPECT_NE(v->find("sql")->as_string().find("limit 500 $kgtag$"), std::string::npos);
  // False because the query brought its own limit; lowering it does not count as appending one.
  EXPECT_EQ(rez::json::write(*v->find("appendedLimit")), "false");

  struct Case {
    const char* query;
    const char* sentence;
  } refused[] = {
      {"MATCH (n) SET n.x = 1 RETURN n",
       "Cypher queries here are read-only \u2014 'SET' is not allowed. Use the app's own write surfaces (or the "
       "explorer/MCP tools that write) to change data."},
      {"RETURN *", "Cypher queries must name their columns \u2014 `RETURN *` is not supported."},
  };
  for (const auto& c : refused) {
    // Quoted as JSON so that any query text stays one valid string in the input.
    auto r = rezdev("age plan", std::string(R"({"projectId":"p1","query":)") + rez::json::quote(c.query) + "}");
    EXPECT_EQ(r.code, 1) << c.query;
    EXPECT_NE(r.err.find(c.sentence), std::string::npos) << r.err;
  }
  // Two ids with the same readable part must still get different graphs.
  auto names = rezdev("age names a_b A/b");
  ASSERT_EQ(names.code, 0) << names.err;
  auto n = rez::json::parse(names.out);
  ASSERT_TRUE(n && n->is_array() && n->as_array().size() == 2) << names.out;
  EXPECT_NE(n->as_array()[0].find("graph")->as_string(), n->as_array()[1].find("graph")->as_string());

  // Entities are decoded once, so "&amp;lt;" becomes "&lt;" and not "<". The script's content is
  // dropped and the end of the paragraph becomes a line break.
  auto text = rezdev("dodezidov html-to-text", "<p>a &amp;lt; b</p><script>x()</script>c");
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "a &lt; b\nc\n");
}

}  // namespace

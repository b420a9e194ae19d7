// rezdev change filter|id as a child process: what a filter gives over a
// change, the refusal texts it answers with, and the id base of a rule name.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/testing.hpp"

namespace {

TEST(ChangeEventsRezdev, FilterAnswersAndIdBases) {
  // The source is "agent", so the filter with <> 'agent' gives false while the project comparison
  // alone gives true.
  const std::string row = R"({"project":"p1","entity":"tasks","id":"t1","rid":null,"fields":[],"source":"agent"})";
  struct Case {
    std::string input, out;
  } cases[] = {
      {R"({"filter":"json_extract(new,'$.project') = 'p1'"})", R"({"ok":true})"},
      {R"({"filter":"json_extract(new,'$.project') = 'p1'","new":)" + row + "}", R"({"value":true})"},
      {R"({"filter":"json_extract(new,'$.project') = 'p1' and new ->> '$.source' <> 'agent'","new":)" + row + "}",
       R"({"value":false})"},
      {R"({"filter":"'x'","new":)" + row + "}", R"({"error":"the filter does not give true or false"})"},
      {R"({"filter":"new::text"})",
       R"j({"error":"':' is not allowed in a filter — SQLite has no :: cast; write CAST(x AS TEXT)"})j"},
      {R"({"filter":"1 -- b","new":)" + row + "}", R"({"error":"a comment is not allowed in a filter"})"},
      {R"({"filter":"   "})", R"({"error":"the filter is empty"})"},
  };
  for (const auto& c : cases) {
    auto ran = rez::testing::rezdev("change filter", c.input);
    // Refused filters exit with 0 as well: the refusal is in the printed JSON.
    EXPECT_EQ(ran.code, 0) << c.input << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out + "\n") << c.input;
  }
  auto bad = rez::testing::rezdev("change filter", R"({"filter":"abs("})");
  EXPECT_EQ(bad.out.rfind(R"({"error":"filter is not a valid boolean expression over new/old: )", 0), 0u) << bad.out;
  // Without "filter" the input cannot be read, which is a failed call and not an {"error"} answer.
  EXPECT_EQ(rez::testing::rezdev("change filter", R"({"new":{}})").code, 1);

  // The single quotes belong to the command line and keep a name with spaces as one argument. In
  // "Tasks → stub!" the space, arrow and space shrink to one dash and the dash from "!" is
  // trimmed; fifty A's are lowercased and cut to forty.
  struct Name {
    std::string name, base;
  } names[] = {{"'Tasks → stub!'", "tasks-stub"}, {"'!!! ~~ ...'", "rule"}, {std::string(50, 'A'), std::string(40, 'a')}};
  for (const auto& n : names) {
    auto ran = rez::testing::rezdev("change id " + n.name);
    EXPECT_EQ(ran.code, 0) << n.name << ": " << ran.err;
    EXPECT_EQ(ran.out, n.base + "\n") << n.name;
  }
  // "id" without a name matches neither form of the command and ends in the usage failure.
  EXPECT_EQ(rez::testing::rezdev("change id").code, 1);
}

}  // namespace
